// The relay program's caps against its descriptor limit: lowered when they do not fit, whatever
// their size, and left alone when they do.
#include "descriptor_budget.h"

#include <gtest/gtest.h>

#include <limits>

namespace zor::relay {
namespace {

constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

TEST(DescriptorBudgetTest, CapsThatDoNotFitAreLoweredWithoutWrapping) {
  struct Row {
    const char* name;
    std::size_t max_clients;
    std::size_t max_pending;
    std::uint64_t descriptors;
    // What is left after fitting; equal to the caps given when nothing is lowered.
    std::size_t clients;
    std::size_t pending;
    bool lowered;
  };
  const Row rows[] = {
      {"fits", 50, 10, 128, 50, 10, false},
      {"fits exactly", 86, 10, 128, 86, 10, false},
      {"one too many", 87, 10, 128, 87, 9, true},
      {"clients whose sum with pending wraps to zero", kHuge, 1, 128, 95, 1, true},
      {"pending whose sum with clients wraps to zero", 1, kHuge, 128, 1, 9, true},
      {"both at the top", kHuge, kHuge, 128, 87, 9, true},
      {"both at the top under a limit near the top", kHuge, kHuge,
       std::numeric_limits<std::uint64_t>::max(), (kHuge - 32) - (kHuge - 32) / 10,
       (kHuge - 32) / 10, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServerLimits limits;
    limits.max_clients = row.max_clients;
    limits.max_pending = row.max_pending;
    const auto said = fit_to_descriptors(limits, row.descriptors);
    EXPECT_EQ(said.has_value(), row.lowered);
    EXPECT_EQ(limits.max_clients, row.clients);
    EXPECT_EQ(limits.max_pending, row.pending);
    if (row.lowered) {
      EXPECT_LE(limits.max_pending_per_source, limits.max_pending);
    }
  }
}

}  // namespace
}  // namespace zor::relay
