// "peer-addrs.json" through PeerAddrStore::load_from, from a file. A store that loads with
// entries is saved to a second file and loaded from it unchanged; setting a loaded value again
// changes nothing.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "scratch_dir.h"
#include "zor/store/json.h"
#include "zor/store/peer_addr_store.h"

namespace {

bool same_store(const zor::store::PeerAddrStore& a, const zor::store::PeerAddrStore& b) {
  return std::ranges::equal(a.addrs, b.addrs, [](const auto& x, const auto& y) {
    return x.first == y.first && x.second == y.second;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::store;
  using zor::fuzz::require;
  static const zor::fuzz::ScratchDir dir;

  PeerAddrStore store = PeerAddrStore::load_from(dir.write("peer-addrs.json", {data, size}));
  if (store.addrs.empty()) return 0;
  for (const auto& [key, value] : store.addrs) require(json_equal(value, value));
  const auto& [first_key, first_value] = *store.addrs.begin();
  require(!store.set(first_key, Json(first_value)));

  const auto saved_path = dir.path() / "saved" / "peer-addrs.json";
  require(store.save_to(saved_path).has_value());
  require(same_store(PeerAddrStore::load_from(saved_path), store));
  return 0;
}
