// The two scenarios of the program: a node that missed a rotation is brought to the current
// seed; a revoked node is neither admitted nor sent a seed.
#pragma once

#include <span>

#include "runner.h"

namespace zor::scenarios {

void benign_offliner_is_toveled_across_a_rotation();
void revoked_node_is_denied_and_never_toveled();

// Both, in the program's order.
std::span<const Scenario> scenario_table();

}  // namespace zor::scenarios
