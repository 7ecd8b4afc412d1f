/*
 * Turns DNS messages and TXT record data into values and back. Decoding moves one Reader forward
 * through the header, the questions and the three record sections, and the first error discards
 * everything read so far. Encoding appends the same layout to a Writer, with names spelled out in
 * full rather than compressed. Record data passes through as raw bytes in both directions; the TXT
 * functions are a separate step on that data.
 */
#include "mdns/dns_message.h"

#include <algorithm>
#include <optional>

namespace zor::net::mdns {

namespace {

// Six 16-bit fields. Names start after them, so a pointer to a lower offset is refused.
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabel = 63;
// Written out: each label behind its length byte, then the root's zero byte.
constexpr std::size_t kMaxName = 255;
// The most that a record's 16-bit length field can state.
constexpr std::size_t kMaxData = 65535;
// Multicast DNS borrows the top bit of the class field: in a question it asks for a unicast reply,
// in a record it tells receivers to flush older data. The class itself is the lower 15 bits.
constexpr std::uint16_t kTopBit = 0x8000;

// Folds ASCII letters only, whatever the locale; bytes of other UTF-8 characters stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Keeps pos_ at or below the size of the bytes, so that size minus pos_ never wraps in the length
// checks. A failed read may already have consumed part of its field, so callers give up at the
// first error.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::expected<std::uint16_t, DnsError> u16() {
    if (bytes_.size() - pos_ < 2) return std::unexpected(DnsError::kTruncated);
    auto value = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return value;
  }

  std::expected<std::uint32_t, DnsError> u32() {
    auto high = u16();
    if (!high) return std::unexpected(high.error());
    auto low = u16();
    if (!low) return std::unexpected(low.error());
    return (static_cast<std::uint32_t>(*high) << 16) | *low;
  }

  // Compares n with what is left instead of adding it to pos_, so a large n cannot overflow. The
  // result is a copy and does not depend on the input buffer.
  std::expected<std::vector<std::uint8_t>, DnsError> bytes(std::size_t n) {
    if (bytes_.size() - pos_ < n) return std::unexpected(DnsError::kTruncated);
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

  // Follows pointers only to offsets before the start of the labels being read, so every jump
  // goes further back and a chain ends after at most one jump per byte of the message.
  std::expected<DnsName, DnsError> name() {
    DnsName labels;
    // Starts at one for the root's zero byte.
    std::size_t written = 1;
    std::size_t cursor = pos_;
    std::size_t run_start = pos_;
    // Where reading goes on after the name; set only once a pointer has been followed.
    std::optional<std::size_t> resume;
    for (;;) {
      if (cursor >= bytes_.size()) return std::unexpected(DnsError::kTruncated);
      const std::uint8_t length = bytes_[cursor];
      if (length == 0) {
        ++cursor;
        break;
      }
      if ((length & 0xc0) == 0xc0) {
        if (cursor + 1 >= bytes_.size()) return std::unexpected(DnsError::kTruncated);
        // The pointer's lower 14 bits are an offset from the start of the message: bytes 0xC0 0x0C
        // give 12, the first byte after the header.
        const std::size_t target =
            (static_cast<std::size_t>(length & 0x3f) << 8) | bytes_[cursor + 1];
        if (target < kHeaderSize || target >= run_start)
          return std::unexpected(DnsError::kBadPointer);
        // Only the first pointer counts, because the field after the name follows that pointer and
        // not the places it leads to.
        if (!resume) resume = cursor + 2;
        cursor = target;
        run_start = target;
        continue;
      }
      // 0x40 and 0x80 mark label types that were never deployed.
      if ((length & 0xc0) != 0) return std::unexpected(DnsError::kBadLabel);
      if (bytes_.size() - cursor - 1 < length) return std::unexpected(DnsError::kTruncated);
      // Labels reached through pointers count too, which bounds the expanded name and not just its
      // bytes at this spot. Labels of 63, 63, 63 and 61 bytes give 1 + 3 * 64 + 62 = 255 and still
      // fit.
      written += 1 + static_cast<std::size_t>(length);
      if (written > kMaxName) return std::unexpected(DnsError::kNameTooLong);
      labels.emplace_back(reinterpret_cast<const char*>(bytes_.data() + cursor + 1), length);
      cursor += 1 + static_cast<std::size_t>(length);
    }
    pos_ = resume ? *resume : cursor;
    return labels;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class Writer {
 public:
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // On failure the labels before the bad one are already in out_, so the caller must drop the
  // whole Writer.
  std::expected<void, DnsError> name(const DnsName& name) {
    std::size_t written = 1;
    for (const auto& label : name) {
      // An empty label would be written as a zero byte and end the name early; a length of 64 or
      // more would set the two top bits that mark other label types and pointers.
      if (label.empty() || label.size() > kMaxLabel) return std::unexpected(DnsError::kBadLabel);
      written += 1 + label.size();
      if (written > kMaxName) return std::unexpected(DnsError::kNameTooLong);
      out_.push_back(static_cast<std::uint8_t>(label.size()));
      out_.insert(out_.end(), label.begin(), label.end());
    }
    out_.push_back(0);
    return {};
  }

  std::vector<std::uint8_t> take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  std::vector<std::uint8_t> out_;
};

std::expected<DnsQuestion, DnsError> read_question(Reader& in) {
  DnsQuestion q;
  auto name = in.name();
  if (!name) return std::unexpected(name.error());
  q.name = std::move(*name);
  auto type = in.u16();
  if (!type) return std::unexpected(type.error());
  auto klass = in.u16();
  if (!klass) return std::unexpected(klass.error());
  q.type = *type;
  // A class field of 0x8001 is split into class 1 and a set flag.
  q.klass = *klass & ~kTopBit;
  q.unicast_reply = (*klass & kTopBit) != 0;
  return q;
}

std::expected<DnsRecord, DnsError> read_record(Reader& in) {
  DnsRecord r;
  auto name = in.name();
  if (!name) return std::unexpected(name.error());
  r.name = std::move(*name);
  auto type = in.u16();
  if (!type) return std::unexpected(type.error());
  auto klass = in.u16();
  if (!klass) return std::unexpected(klass.error());
  auto ttl = in.u32();
  if (!ttl) return std::unexpected(ttl.error());
  auto length = in.u16();
  if (!length) return std::unexpected(length.error());
  // Names inside the data are not expanded. A compressed one keeps its pointer, an offset into the
  // whole message that cannot be resolved from the data alone.
  auto data = in.bytes(*length);
  if (!data) return std::unexpected(data.error());
  r.type = *type;
  r.klass = *klass & ~kTopBit;
  r.cache_flush = (*klass & kTopBit) != 0;
  r.ttl = *ttl;
  r.data = std::move(*data);
  return r;
}

// Nothing is reserved from count, which comes from the message; a count larger than the records
// present ends in kTruncated.
std::expected<void, DnsError> read_records(Reader& in, std::uint16_t count,
                                           std::vector<DnsRecord>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    auto record = read_record(in);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return {};
}

std::expected<void, DnsError> write_record(Writer& out, const DnsRecord& r) {
  if (auto named = out.name(r.name); !named) return named;
  // Must come before the cast to 16 bits below, which would otherwise cut the length short while
  // all the bytes were still written.
  if (r.data.size() > kMaxData) return std::unexpected(DnsError::kStringTooLong);
  out.u16(r.type);
  // The class's own top bit is masked out, so cache_flush alone decides it.
  out.u16(static_cast<std::uint16_t>((r.klass & ~kTopBit) | (r.cache_flush ? kTopBit : 0)));
  out.u32(r.ttl);
  out.u16(static_cast<std::uint16_t>(r.data.size()));
  out.bytes(r.data);
  return {};
}

}  // namespace

std::string_view dns_error_text(DnsError error) {
  switch (error) {
    case DnsError::kTruncated:
      return "message ends inside a field";
    case DnsError::kBadLabel:
      return "bad label length or type";
    case DnsError::kNameTooLong:
      return "name longer than 255 bytes";
    case DnsError::kBadPointer:
      return "compression pointer does not lead to an earlier name";
    case DnsError::kTooManyEntries:
      return "too many questions and records";
    case DnsError::kStringTooLong:
      return "string or record data too long";
    case DnsError::kMessageTooLong:
      return "message longer than 9000 bytes";
  }
  return "unknown DNS error";
}

// Compares label by label, so the single label "a.b" differs from the two labels "a" and "b".
bool names_equal(const DnsName& a, const DnsName& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](char c, char d) { return lower(c) == lower(d); });
  });
}

// Bytes after the last counted record are ignored.
std::expected<DnsMessage, DnsError> decode_dns_message(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  std::uint16_t header[6];
  for (auto& field : header) {
    auto value = in.u16();
    if (!value) return std::unexpected(value.error());
    field = *value;
  }
  // Adds the four section counts in a wider type, where they cannot wrap, and refuses an excessive
  // total before any entry is read.
  std::size_t entries = 0;
  for (int i = 2; i < 6; ++i) entries += header[i];
  if (entries > kMaxEntries) return std::unexpected(DnsError::kTooManyEntries);

  DnsMessage message;
  message.id = header[0];
  message.flags = header[1];
  for (std::uint16_t i = 0; i < header[2]; ++i) {
    auto question = read_question(in);
    if (!question) return std::unexpected(question.error());
    message.questions.push_back(std::move(*question));
  }
  if (auto r = read_records(in, header[3], message.answers); !r) return std::unexpected(r.error());
  if (auto r = read_records(in, header[4], message.authorities); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = read_records(in, header[5], message.additionals); !r) {
    return std::unexpected(r.error());
  }
  return message;
}

std::expected<std::vector<std::uint8_t>, DnsError> encode_dns_message(const DnsMessage& message) {
  const std::size_t entries = message.questions.size() + message.answers.size() +
                              message.authorities.size() + message.additionals.size();
  if (entries > kMaxEntries) return std::unexpected(DnsError::kTooManyEntries);
  Writer out;
  out.u16(message.id);
  out.u16(message.flags);
  out.u16(static_cast<std::uint16_t>(message.questions.size()));
  out.u16(static_cast<std::uint16_t>(message.answers.size()));
  out.u16(static_cast<std::uint16_t>(message.authorities.size()));
  out.u16(static_cast<std::uint16_t>(message.additionals.size()));
  for (const auto& q : message.questions) {
    if (auto named = out.name(q.name); !named) return std::unexpected(named.error());
    out.u16(q.type);
    out.u16(static_cast<std::uint16_t>((q.klass & ~kTopBit) | (q.unicast_reply ? kTopBit : 0)));
  }
  // Sections have no separators on the wire, so this order must match the order of the counts in
  // the header.
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& r : *section) {
      if (auto written = write_record(out, r); !written) return std::unexpected(written.error());
    }
  }
  // Checked at the end, when the written length of all names and data is known.
  if (out.size() > kMaxMessage) return std::unexpected(DnsError::kMessageTooLong);
  return out.take();
}

// Each string stands behind one length byte: 03 61 3D 62 gives "a=b". A zero length gives an empty
// string, and empty data an empty list.
std::expected<std::vector<std::string>, DnsError> decode_txt(std::span<const std::uint8_t> data) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t length = data[pos++];
    if (data.size() - pos < length) return std::unexpected(DnsError::kTruncated);
    out.emplace_back(reinterpret_cast<const char*>(data.data() + pos), length);
    pos += length;
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, DnsError> encode_txt(
    const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> out;
  for (const auto& s : strings) {
    if (s.size() > 255) return std::unexpected(DnsError::kStringTooLong);
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  // The length bytes count as well: 256 strings of 255 bytes take 65536 bytes, one too many.
  if (out.size() > kMaxData) return std::unexpected(DnsError::kStringTooLong);
  return out;
}

}  // namespace zor::net::mdns
