#include "zor/daemon/subscriber/frame.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "zor/daemon/subscriber/base64.h"
#include "zor/proto/big_endian.h"
#include "zor/store/fs.h"

namespace zor::daemon {

std::string frame_error_text(const FrameError& error) {
  switch (error.kind) {
    case FrameErrorKind::kSerialize:
      return error.detail;
    case FrameErrorKind::kTooLarge:
      return "frame too large: " + std::to_string(error.body_len) + " bytes";
    case FrameErrorKind::kIo:
      return store::io_error_text(error.io);
  }
  return {};
}

namespace {

using nlohmann::ordered_json;

// A text the serialiser would write unchanged between its quotes: printable ASCII without '"'
// or '\\', such as a chunk's Base64 text. This check is many times faster than the serialiser's
// character-by-character escaping, which dominated the cost of a stream frame.
bool needs_no_escaping(const std::string& text) {
  bool plain = true;
  for (const unsigned char c : text) {
    plain &= (c >= 0x20) & (c < 0x7f) & (c != '"') & (c != '\\');
  }
  return plain;
}

std::size_t top_level_text_size(const ordered_json& payload) {
  std::size_t size = 0;
  if (!payload.is_object()) return size;
  for (const auto& [key, value] : payload.items()) {
    size += key.size() + 32;
    if (value.is_string()) size += value.get_ref<const std::string&>().size();
  }
  return size;
}

void dump_payload_into(std::string& out, const ordered_json& payload) {
  if (!payload.is_object()) {
    out += payload.dump();
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : payload.items()) {
    if (!first) out += ',';
    first = false;
    out += ordered_json(key).dump();
    out += ':';
    if (value.is_string() && needs_no_escaping(value.get_ref<const std::string&>())) {
      out += '"';
      out += value.get_ref<const std::string&>();
      out += '"';
    } else {
      out += value.dump();
    }
  }
  out += '}';
}

// Room for the length in front of the body, so that a frame goes out in one write.
constexpr std::size_t kHeaderSize = 4;

// envelope.to_json().dump(), byte for byte, after the header's room, without first copying the
// payload (as large as a stream chunk) into a new object.
void serialise(const Envelope& envelope, std::string& body) {
  body.assign(kHeaderSize, '\0');
  body.reserve(kHeaderSize + 128 + envelope.kind.size() + top_level_text_size(envelope.payload));
  body += R"({"protocol_version":)";
  body += std::to_string(envelope.protocol_version);
  body += R"(,"kind":)";
  body += ordered_json(envelope.kind).dump();
  body += R"(,"payload":)";
  dump_payload_into(body, envelope.payload);
  body += '}';
}

void put_header(std::string& frame) {
  const auto header = be32_bytes(static_cast<std::uint32_t>(frame.size() - kHeaderSize));
  std::copy(header.begin(), header.end(), frame.begin());
}

// Fills in the header of a frame built after kHeaderSize bytes of room.
std::expected<void, FrameError> seal_frame(std::string& frame) {
  const std::size_t body_size = frame.size() - kHeaderSize;
  if (body_size > kMaxFrameBody) {
    return std::unexpected(FrameError{.kind = FrameErrorKind::kTooLarge, .body_len = body_size});
  }
  put_header(frame);
  return {};
}

constexpr std::string_view kStreamDataEnd = R"("}})";

}  // namespace

std::expected<void, FrameError> build_json_frame(const Envelope& envelope, std::string& frame) {
  try {
    serialise(envelope, frame);
  } catch (const nlohmann::ordered_json::exception& e) {
    frame.clear();
    return std::unexpected(FrameError{.kind = FrameErrorKind::kSerialize, .detail = e.what()});
  }
  auto sealed = seal_frame(frame);
  if (!sealed) frame.clear();
  return sealed;
}

std::expected<void, FrameError> begin_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq,
                                                        std::size_t size, std::string& frame) {
  frame.assign(kHeaderSize, '\0');
  frame += R"({"protocol_version":)";
  frame += std::to_string(kEnvelopeProtocolVersion);
  frame += R"(,"kind":"net-stream-data","payload":{"stream_id":)";
  frame += std::to_string(stream_id);
  frame += R"(,"seq":)";
  frame += std::to_string(seq);
  frame += R"(,"data_b64":")";
  const std::size_t whole = frame.size() + b64_encoded_size(size) + kStreamDataEnd.size();
  if (whole - kHeaderSize > kMaxFrameBody) {
    frame.clear();
    return std::unexpected(
        FrameError{.kind = FrameErrorKind::kTooLarge, .body_len = whole - kHeaderSize});
  }
  frame.reserve(whole);
  return {};
}

void finish_stream_data_frame(std::span<const std::uint8_t> bytes, std::string& frame) {
  // Base64 text needs no escaping, so it goes straight into the frame.
  const std::size_t text_at = frame.size();
  const std::size_t text_size = b64_encoded_size(bytes.size());
  // libstdc++ 12 passes the capacity, not the asked size, as the second argument.
  frame.resize_and_overwrite(text_at + text_size, [&](char* out, std::size_t) {
    b64_encode_into(bytes, out + text_at);
    return text_at + text_size;
  });
  frame += kStreamDataEnd;
  put_header(frame);
}

std::expected<void, FrameError> build_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::string& frame) {
  auto begun = begin_stream_data_frame(stream_id, seq, bytes.size(), frame);
  if (begun) finish_stream_data_frame(bytes, frame);
  return begun;
}

std::expected<void, FrameError> write_frame_bytes(ByteWriter& writer, std::string_view frame) {
  auto io_error = [](std::error_code ec) {
    return std::unexpected(FrameError{.kind = FrameErrorKind::kIo, .io = ec});
  };
  if (auto r = writer.write_all(frame); !r) return io_error(r.error());
  if (auto r = writer.flush(); !r) return io_error(r.error());
  return {};
}

std::expected<void, FrameError> write_json_frame(ByteWriter& writer, const Envelope& envelope) {
  std::string frame;
  if (auto built = build_json_frame(envelope, frame); !built) return built;
  return write_frame_bytes(writer, frame);
}

std::expected<void, FrameError> write_stream_data_frame(ByteWriter& writer, std::uint64_t stream_id,
                                                        std::uint64_t seq,
                                                        std::span<const std::uint8_t> bytes) {
  std::string frame;
  if (auto built = build_stream_data_frame(stream_id, seq, bytes, frame); !built) return built;
  return write_frame_bytes(writer, frame);
}

}  // namespace zor::daemon
