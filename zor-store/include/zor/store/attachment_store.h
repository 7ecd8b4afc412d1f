// The subnets this node has detached from, read from "attachment.json" of the identity folder:
// no meet point is published for them and no joiner is offered them. Nothing in the system
// writes that file; it is read afresh at every use.
//
//   const AttachmentStore attachment = AttachmentStore::load();
//   attachment.drop_detached(subnet_store.subnets);
//
// Loads never fail: a missing or damaged file reads as the empty store (nothing detached).
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zor/store/subnet_store.h"

namespace zor::store {

struct AttachmentStore {
  std::set<std::string, std::less<>> detached;  // ascending by bytes

  static AttachmentStore empty();
  static AttachmentStore load();
  static AttachmentStore load_from(const std::filesystem::path& path);

  // Exact, case-sensitive comparison.
  bool is_detached(std::string_view subnet) const;

  // Removes the records of detached subnets; the others keep their order.
  void drop_detached(std::vector<SubnetRecord>& subnets) const;
};

}  // namespace zor::store
