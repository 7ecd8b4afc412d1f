// "subnet.json": the store as an object {"subnets": [...]} or an array of at most one element
// (the records); a record as an object or an array of six or seven values in declaration order
// (hide_new_endpoints may be left out).
#include "zor/store/subnet_store.h"

#include <algorithm>

#include "zor/store/fs.h"
#include "zor/store/json_read.h"
#include "zor/store/paths.h"

namespace zor::store {
namespace {

// The order is shared by the array form and by the index given to each read in decode_record, so a
// new or moved entry changes both. A true flag marks a field that may be absent. Since created is
// required and stands sixth, the array form still needs prev_seed_hex and user written out before
// it.
constexpr std::array<RecordField, 7> kRecordFields{{
    {"name"},
    {"seed_hex"},
    {"epoch"},
    {"prev_seed_hex", true},
    {"user", true},
    {"created"},
    {"hide_new_endpoints", true},
}};

constexpr std::array<RecordField, 1> kStoreFields{{{"subnets", true}}};

JsonRead<SubnetRecord> decode_record(const JsonNode& node) {
  auto fields = RecordFields<7>::of(node, kRecordFields);
  // Reads after this point are not checked one by one; finish() decides whether the record is
  // accepted, so it has to follow the last read.
  if (!fields) return std::unexpected(fields.error());
  SubnetRecord record;
  fields->read(0, record.name, decode_text);
  fields->read(1, record.seed_hex, decode_text);
  fields->read(2, record.epoch, decode_u64);
  // An absent or null value leaves these two optionals empty, whereas hide_new_endpoints goes
  // through plain read, where null is a wrong type.
  fields->read_optional(3, record.prev_seed_hex, decode_text);
  fields->read_optional(4, record.user, decode_text);
  fields->read(5, record.created, decode_text);
  fields->read(6, record.hide_new_endpoints, decode_bool);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return record;
}

JsonRead<SubnetStore> decode_store(std::string_view text) {
  auto root = read_json_document(text);
  if (!root) return std::unexpected(root.error());
  auto fields = RecordFields<1>::of(*root, kStoreFields);
  if (!fields) return std::unexpected(fields.error());
  SubnetStore store;
  // One bad record fails the whole array and with it the store. Without the key, subnets stays
  // empty.
  fields->read(0, store.subnets, [](const JsonNode& n) { return decode_array(n, decode_record); });
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return store;
}

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// A pair is read as a base-16 number, which may carry a plus sign.
std::optional<std::uint8_t> hex_pair(char high, char low) {
  // The low digit is checked first, so a plus sign counts only in the high place: "+a" gives 10,
  // "a+" and "++" give nothing, and "1f" gives 1 << 4 | 15 = 31.
  const auto l = hex_digit(low);
  if (!l) return std::nullopt;
  if (high == '+') return *l;
  const auto h = hex_digit(high);
  if (!h) return std::nullopt;
  return static_cast<std::uint8_t>(*h << 4 | *l);
}

}  // namespace

std::optional<SubnetSeed> parse_seed_hex(std::string_view text) {
  SubnetSeed seed;
  // The exact length keeps both indexes in the loop within the text.
  if (text.size() != 2 * seed.size()) return std::nullopt;
  for (std::size_t i = 0; i < seed.size(); ++i) {
    const auto byte = hex_pair(text[2 * i], text[2 * i + 1]);
    if (!byte) return std::nullopt;
    seed[i] = *byte;
  }
  return seed;
}

SubnetStore SubnetStore::empty() { return {}; }

SubnetStore SubnetStore::load() { return load_from(subnet_path()); }

SubnetStore SubnetStore::load_from(const std::filesystem::path& path) {
  const auto text = fs_read_to_string(path);
  // An unreadable file and one that does not decode both end as the empty store, so the caller
  // cannot tell them from a store without subnets.
  if (!text) return empty();
  auto store = decode_store(*text);
  if (!store) return empty();
  return std::move(*store);
}

// The first record wins if a name is repeated, and case matters. The pointer leads into subnets
// and is valid only while that container is left unchanged.
const SubnetRecord* SubnetStore::find(std::string_view name) const {
  const auto found =
      std::find_if(subnets.begin(), subnets.end(),
                   [name](const SubnetRecord& record) { return record.name == name; });
  return found == subnets.end() ? nullptr : &*found;
}

}  // namespace zor::store
