// The memberships of one seed-proof exchange, looked up by subnet name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zor/daemon/host/net_types.h"

namespace zor::daemon {

using MembershipIndex = std::map<std::string, SubnetMembership>;

// When two memberships share a name, the later one replaces the earlier one.
inline MembershipIndex make_membership_index(const std::vector<SubnetMembership>& memberships) {
  MembershipIndex index;
  for (const SubnetMembership& membership : memberships) {
    index.insert_or_assign(membership.name, membership);
  }
  return index;
}

}  // namespace zor::daemon
