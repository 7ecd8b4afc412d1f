// A single permit that is only ever tried, never waited for: held across suspension points and
// released on whichever thread the holder ends, so it cannot be a std::mutex.
//
//   if (auto held = slot.try_acquire()) { ... }   // released when `held` goes
#pragma once

#include <atomic>
#include <optional>

namespace zor::daemon {

class SinglePermit {
 public:
  class Held {
   public:
    explicit Held(SinglePermit* owner) : owner_(owner) {}
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() { release(); }
    void release() {
      if (owner_ != nullptr)
        std::exchange(owner_, nullptr)->busy_.store(false, std::memory_order_release);
    }

   private:
    SinglePermit* owner_;
  };

  std::optional<Held> try_acquire() {
    if (busy_.exchange(true, std::memory_order_acquire)) return std::nullopt;
    return Held(this);
  }

 private:
  std::atomic<bool> busy_{false};
};

}  // namespace zor::daemon
