#include "platform/clock.h"

#include <thread>

namespace corvane {

namespace {

class SystemClock final : public Clock {
 public:
  UtcTime now_utc() override { return utc_now(); }
  std::chrono::steady_clock::time_point now_monotonic() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace corvane
