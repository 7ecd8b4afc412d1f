// An instance registry file as the registry host reads it. A registry that reads is written,
// read back equal and written again as the same text; removing a node's instances removes all
// of them and every list they empty. short_id, which shortens texts from the file for status
// lines, gets the raw input too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "zor/net/registry.h"
#include "zor/store/text.h"

namespace {

using zor::fuzz::require;

void check_short_id(std::string_view text) {
  const std::string id = zor::net::short_id(text);
  require(text.starts_with(id));
  if (zor::store::is_valid_utf8(text) && id.size() < text.size()) {
    require(zor::store::is_valid_utf8(id) && !id.empty());
  }
}

void check_remove_first_node(zor::net::SubnetRegistry registry) {
  if (registry.by_id.empty() || registry.by_id.begin()->second.empty()) return;
  const std::string node = registry.by_id.begin()->second.front().node;
  std::size_t count = 0;
  for (const auto& [id, instances] : registry.by_id) {
    for (const auto& instance : instances) count += instance.node == node ? 1 : 0;
  }
  const std::string nodes[] = {node};
  require(registry.remove_nodes(nodes) == count);
  for (const auto& [id, instances] : registry.by_id) {
    require(!instances.empty());
    for (const auto& instance : instances) require(instance.node != node);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::net;
  const std::string_view text = zor::fuzz::as_text({data, size});
  check_short_id(text);

  const auto registry = read_subnet_registry(text);
  if (!registry) {
    require(to_string(registry.error()).starts_with("instance registry: expected "));
    return 0;
  }
  const auto written = write_subnet_registry(*registry);
  require(written.has_value());
  const auto again = read_subnet_registry(*written);
  require(again.has_value() && *again == *registry);
  const auto written_again = write_subnet_registry(*again);
  require(written_again.has_value() && *written_again == *written);
  check_remove_first_node(*registry);
  return 0;
}
