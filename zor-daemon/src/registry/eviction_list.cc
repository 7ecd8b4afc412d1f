/*
 * Extends the eviction list by reading it whole, merging into a std::set and writing it whole
 * again. The set gives the file its order and drops repeats, so the merge needs no check for nodes
 * already listed.
 */
#include "registry/eviction_list.h"

#include <optional>
#include <set>
#include <string_view>

#include "zor/daemon/registry/write_json_replace.h"
#include "zor/store/json.h"
#include "zor/store/json_read.h"

namespace zor::daemon::internal {
namespace {

using NodeSet = std::set<std::string>;

std::optional<NodeSet> parse_eviction_list(std::string_view text) {
  auto root = store::read_json_document(text);
  if (!root) return std::nullopt;
  auto nodes = store::decode_array(*root, store::decode_text);
  if (!nodes) return std::nullopt;
  return NodeSet(nodes->begin(), nodes->end());
}

// The list as it stands; nothing when the file exists but does not read and could not be moved
// aside, so that it is not overwritten.
std::optional<NodeSet> load_for_extending(const std::filesystem::path& path) {
  const auto text = store::fs_read_to_string(path);
  // Only a missing file counts as an empty list. Any other read error, a refused permission for
  // instance, falls through to the move below, just as damaged text does.
  if (!text && text.error() == std::errc::no_such_file_or_directory) return NodeSet{};
  if (text) {
    if (auto nodes = parse_eviction_list(*text)) return nodes;
  }
  if (!store::move_aside_damaged(path)) return std::nullopt;
  return NodeSet{};
}

}  // namespace

void extend_eviction_list(const std::filesystem::path& path, std::span<const std::string> nodes,
                          const store::RenameOps& ops) {
  auto list = load_for_extending(path);
  if (!list) return;
  // A list of "a1" and "c3" extended by "b2" and "a1" becomes "a1", "b2", "c3".
  list->insert(nodes.begin(), nodes.end());
  store::Json array = store::Json::array();
  for (const std::string& node : *list) array.push_back(node);
  const auto text = store::write_json_pretty(array);
  if (!text) return;
  (void)write_json_replace(path, *text, ops);
}

}  // namespace zor::daemon::internal
