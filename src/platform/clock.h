// Time sources, injectable so tests can drive hours in milliseconds.
#pragma once

#include "base/datetime.h"

#include <chrono>

namespace corvane {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now_utc() = 0;
  virtual std::chrono::steady_clock::time_point now_monotonic() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The system clocks; shared, thread-safe.
Clock& system_clock();

}  // namespace corvane
