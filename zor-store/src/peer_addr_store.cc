// "peer-addrs.json": an object whose key "addrs" is an object from node identifier to any JSON
// value (a key given twice keeps its last value), or an array holding that object as its only
// element. Written as {"addrs": {...}} with the identifiers in ascending order.
#include "zor/store/peer_addr_store.h"

#include <array>
#include <utility>

#include "damaged_target.h"
#include "zor/store/json_read.h"

namespace zor::store {
namespace {

constexpr std::array<RecordField, 1> kStoreFields{{{"addrs", true}}};

JsonRead<PeerAddrStore> decode_store(std::string_view text) {
  auto root = read_json_document(text);
  if (!root) return std::unexpected(root.error());
  auto fields = RecordFields<1>::of(*root, kStoreFields);
  if (!fields) return std::unexpected(fields.error());
  PeerAddrStore store;
  fields->read(0, store.addrs, [](const JsonNode& n) { return decode_map(n, decode_any); });
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return store;
}

bool peer_addrs_load(std::string_view text) { return decode_store(text).has_value(); }

}  // namespace

PeerAddrStore PeerAddrStore::empty() { return {}; }

PeerAddrStore PeerAddrStore::load_from(const std::filesystem::path& path) {
  const auto text = fs_read_to_string(path);
  if (!text) return empty();
  auto store = decode_store(*text);
  if (!store) return empty();
  return std::move(*store);
}

bool PeerAddrStore::set(std::string_view key, Json value) {
  const auto found = addrs.find(key);
  if (found != addrs.end() && json_equal(found->second, value)) return false;
  addrs.insert_or_assign(std::string(key), std::move(value));
  return true;
}

IoResult PeerAddrStore::save_to(const std::filesystem::path& path) const {
  if (path.has_parent_path()) {
    if (auto made = ensure_dir(path.parent_path()); !made) return made;
  }
  // Built from the sorted, unique keys in one pass: inserting key by key would search the
  // object's members for each key, a cost that grows with the square of the peers.
  Json root = Json::object();
  root["addrs"] = Json(Json::object_t(addrs.begin(), addrs.end()));
  const auto text = write_json_pretty(root);
  if (!text) return std::unexpected(make_error_code(text.error()));
  if (auto kept = set_aside_if_damaged(path, peer_addrs_load); !kept) return kept;
  return atomic_write(path, *text);
}

IoResult PeerAddrStore::record(const std::filesystem::path& path, std::string_view key,
                               Json value) {
  PeerAddrStore store = load_from(path);
  if (!store.set(key, std::move(value))) return {};
  return store.save_to(path);
}

}  // namespace zor::store
