// Test support: a window clock that the test drives. Its time stands where the test set it, and
// each window lasts until the test ends it, so no test waits for real 30-second windows.
//
//   TestWindowClock clock(61);
//   set_window_clock_for_testing(clock.clock());
//   auto host = NetHost::start(config);             // the pair host's scheduler uses `clock`
//   clock.wait_for_sleeps(1);                       // the first window has spawned its tasks
//   clock.end_window();                             // ... and now it ends
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pair_host/pair_host.h"

namespace zor::daemon::testing {

class TestWindowClock {
 public:
  explicit TestWindowClock(std::uint64_t now);

  // The hooks for a scheduler; they keep the clock's state alive as long as they are held.
  WindowClock clock() const;

  void set_now(std::uint64_t now);

  // The sleeps asked for so far, once there are at least `count`; fewer (and a test failure) when
  // `limit` passes first.
  std::vector<std::chrono::seconds> wait_for_sleeps(
      std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20));

  // Ends the latest sleep asked for, even if it has not begun to wait yet. Only while the host
  // that sleeps still exists.
  void end_window();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zor::daemon::testing
