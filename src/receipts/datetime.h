// UTC instants, their text forms, the RFC 3339 reader, local dates, clocks.
#pragma once

#include "receipts/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// A UTC instant with nanosecond precision (years 1678 to 2261).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A calendar date (the local day of a session or receipt).
struct LocalDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
  friend auto operator<=>(const LocalDate&, const LocalDate&) = default;
};

// The records' form: YYYY-MM-DDTHH:MM:SS, fraction only when needed
// (3, 6 or 9 digits), then "Z".
std::string format_utc(UtcTime t);
void append_utc(std::string& out, UtcTime t);
// The same with "+00:00" in place of "Z" (heartbeat file, renewal request).
std::string format_utc_offset(UtcTime t);

// Reads an RFC 3339 date-time with any offset and returns it in UTC.
// Accepts "T", "t" or a space between date and time, "Z", "z", "UTC" (any
// case) or a signed offset with optional colon or spaces. Error texts:
// "input contains invalid characters", "premature end of input",
// "input is out of range", "trailing input", ... .
Result<UtcTime> parse_rfc3339(std::string_view text);

// YYYY-MM-DD.
std::string format_date(const LocalDate& d);

// The calendar date of t in the local time zone (TZ honoured).
LocalDate local_date_of(UtcTime t);

// Whole seconds from `from` to `to`, truncated toward zero.
int64_t whole_seconds_between(UtcTime from, UtcTime to);

// Time sources, injectable so tests can drive hours in milliseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now_utc() = 0;
  virtual std::chrono::steady_clock::time_point now_monotonic() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The system clocks; shared, thread-safe.
Clock& system_clock();

// UTC now from the system clock.
UtcTime utc_now();

}  // namespace corvane
