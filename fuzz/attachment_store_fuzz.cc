// "attachment.json" through AttachmentStore::load_from, from a file. Every name it loads counts
// as detached, and dropping the detached subnets from a list of exactly those names empties it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "scratch_dir.h"
#include "zor/store/attachment_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::store;
  using zor::fuzz::require;
  static const zor::fuzz::ScratchDir dir;

  const AttachmentStore store =
      AttachmentStore::load_from(dir.write("attachment.json", {data, size}));
  std::vector<SubnetRecord> records;
  for (const std::string& name : store.detached) {
    require(store.is_detached(name));
    SubnetRecord record;
    record.name = name;
    records.push_back(std::move(record));
  }
  store.drop_detached(records);
  require(records.empty());
  return 0;
}
