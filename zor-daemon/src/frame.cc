/*
 * Turns an envelope into one length-prefixed JSON frame and sends it through a ByteWriter; a
 * failure comes back as a FrameError, which frame_error_text turns into a message.
 */
#include "zor/daemon/frame.h"

#include <array>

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

std::expected<void, FrameError> write_json_frame(ByteWriter& writer, const Envelope& envelope) {
  std::string body;
  try {
    body = envelope.to_json().dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(FrameError{.kind = FrameErrorKind::kSerialize, .detail = e.what()});
  }
  // Checked before the header goes out, so an oversized body leaves nothing written, and before
  // the length is narrowed to 32 bits.
  if (body.size() > kMaxFrameBody) {
    return std::unexpected(FrameError{.kind = FrameErrorKind::kTooLarge, .body_len = body.size()});
  }
  const auto len = static_cast<std::uint32_t>(body.size());
  // Big-endian length, each cast keeping the low byte: a body of 300 bytes (0x012C) gives 0, 0, 1,
  // 44.
  const std::array<char, 4> header{static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                                   static_cast<char>(len >> 8), static_cast<char>(len)};
  auto io_error = [](std::error_code ec) {
    return std::unexpected(FrameError{.kind = FrameErrorKind::kIo, .io = ec});
  };
  if (auto r = writer.write_all({header.data(), header.size()}); !r) return io_error(r.error());
  if (auto r = writer.write_all(body); !r) return io_error(r.error());
  if (auto r = writer.flush(); !r) return io_error(r.error());
  return {};
}

}  // namespace zor::daemon
