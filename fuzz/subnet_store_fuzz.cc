// "subnet.json" through SubnetStore::load_from, from a file. Nothing in the system writes the
// file, so the checks are the store's own promises: lookup finds the first record of a name,
// and a seed that parses came from exactly 40 characters.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "scratch_dir.h"
#include "zor/store/subnet_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::store;
  using zor::fuzz::require;
  static const zor::fuzz::ScratchDir dir;

  const SubnetStore store = SubnetStore::load_from(dir.write("subnet.json", {data, size}));
  for (const SubnetRecord& record : store.subnets) {
    const SubnetRecord* found = store.find(record.name);
    require(found != nullptr && found->name == record.name && found <= &record);
    if (record.seed_bytes()) require(record.seed_hex.size() == 40);
  }
  return 0;
}
