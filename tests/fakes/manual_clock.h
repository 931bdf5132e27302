// A clock that moves only when told; thread-safe.
#pragma once

#include "base/datetime.h"
#include "platform/clock.h"

#include <mutex>

namespace corvane::testing {

// Both readings move together through advance and sleep_for; set_utc moves only the wall time,
// leaving the monotonic reading as it was.
class ManualClock : public Clock {
 public:
  explicit ManualClock(UtcTime start) : utc_(start) {}
  UtcTime now_utc() override {
    std::lock_guard lock(mu_);
    return utc_;
  }
  std::chrono::steady_clock::time_point now_monotonic() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  // Returns at once, having moved both readings by d, so the caller sees the full wait pass with
  // no real time spent.
  void sleep_for(std::chrono::nanoseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    utc_ += d;
    mono_ += d;
  }
  void set_utc(UtcTime t) {
    std::lock_guard lock(mu_);
    utc_ = t;
  }

 private:
  std::mutex mu_;
  UtcTime utc_;
  // Starts at the steady clock's epoch.
  std::chrono::steady_clock::time_point mono_{};
};

}  // namespace corvane::testing
