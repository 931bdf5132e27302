// UTC instants, their text forms, the RFC 3339 reader, local dates, clocks.
#pragma once

#include "base/error.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvane {

// The tick count of UtcTime: nanoseconds since 1970 in 128 bits, so that
// every instant of the years 0000 to 9999 is held to the nanosecond (64 bits
// end in 1677 and 2262). It acts as an integer inside <chrono>; it turns
// into a built-in integer only by an explicit cast.
class UtcTicks {
 public:
  constexpr UtcTicks() = default;
  template <class I>
  requires std::is_integral_v<I>
  constexpr UtcTicks(I v) : v_(v) {}         // NOLINT(google-explicit-constructor): an integer's stand-in
  constexpr UtcTicks(__int128 v) : v_(v) {}  // NOLINT(google-explicit-constructor)

  template <class I>
  requires std::is_integral_v<I>
  explicit constexpr operator I() const { return static_cast<I>(v_); }
  explicit constexpr operator __int128() const { return v_; }
  constexpr __int128 value() const { return v_; }

  constexpr UtcTicks operator+() const { return *this; }
  constexpr UtcTicks operator-() const { return UtcTicks(-v_); }
  constexpr UtcTicks& operator++() {
    ++v_;
    return *this;
  }
  constexpr UtcTicks& operator--() {
    --v_;
    return *this;
  }
  constexpr UtcTicks operator++(int) { return UtcTicks(v_++); }
  constexpr UtcTicks operator--(int) { return UtcTicks(v_--); }
  constexpr UtcTicks& operator+=(UtcTicks o) {
    v_ += o.v_;
    return *this;
  }
  constexpr UtcTicks& operator-=(UtcTicks o) {
    v_ -= o.v_;
    return *this;
  }
  constexpr UtcTicks& operator*=(UtcTicks o) {
    v_ *= o.v_;
    return *this;
  }
  constexpr UtcTicks& operator/=(UtcTicks o) {
    v_ /= o.v_;
    return *this;
  }
  constexpr UtcTicks& operator%=(UtcTicks o) {
    v_ %= o.v_;
    return *this;
  }
  friend constexpr UtcTicks operator+(UtcTicks a, UtcTicks b) { return UtcTicks(a.v_ + b.v_); }
  friend constexpr UtcTicks operator-(UtcTicks a, UtcTicks b) { return UtcTicks(a.v_ - b.v_); }
  friend constexpr UtcTicks operator*(UtcTicks a, UtcTicks b) { return UtcTicks(a.v_ * b.v_); }
  friend constexpr UtcTicks operator/(UtcTicks a, UtcTicks b) { return UtcTicks(a.v_ / b.v_); }
  friend constexpr UtcTicks operator%(UtcTicks a, UtcTicks b) { return UtcTicks(a.v_ % b.v_); }
  friend constexpr bool operator==(UtcTicks a, UtcTicks b) { return a.v_ == b.v_; }
  friend constexpr std::strong_ordering operator<=>(UtcTicks a, UtcTicks b) { return a.v_ <=> b.v_; }

 private:
  __int128 v_ = 0;
};

// A UTC instant with nanosecond precision. UtcTime::min() and max() are
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z, the span of the
// RFC 3339 text; arithmetic may step outside it without overflowing.
using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<UtcTicks, std::nano>>;

// Nanoseconds since 1970 of the first and the last instant of UtcTime.
inline constexpr __int128 kUtcTicksMin = static_cast<__int128>(-62'167'219'200) * 1'000'000'000;
inline constexpr __int128 kUtcTicksMax = static_cast<__int128>(253'402'300'800) * 1'000'000'000 - 1;

}  // namespace corvane

template <class I>
requires std::is_integral_v<I>
struct std::common_type<corvane::UtcTicks, I> {
  using type = corvane::UtcTicks;
};
template <class I>
requires std::is_integral_v<I>
struct std::common_type<I, corvane::UtcTicks> {
  using type = corvane::UtcTicks;
};
template <>
struct std::chrono::duration_values<corvane::UtcTicks> {
  static constexpr corvane::UtcTicks zero() noexcept { return 0; }
  static constexpr corvane::UtcTicks min() noexcept { return corvane::kUtcTicksMin; }
  static constexpr corvane::UtcTicks max() noexcept { return corvane::kUtcTicksMax; }
};

namespace corvane {

// A calendar date (the local day of a session or receipt).
struct LocalDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
  friend auto operator<=>(const LocalDate&, const LocalDate&) = default;
};

// The records' form: YYYY-MM-DDTHH:MM:SS, fraction only when needed
// (3, 6 or 9 digits), then "Z". Defined for every UtcTime value; a year
// outside 0000 to 9999 (reached only by arithmetic) is written with its
// sign or its fifth digit, a form no reader takes.
std::string format_utc(UtcTime t);
void append_utc(std::string& out, UtcTime t);
// The same with "+00:00" in place of "Z" (heartbeat file, renewal request).
std::string format_utc_offset(UtcTime t);

// Reads an RFC 3339 date-time with any offset and returns it in UTC.
// Accepts "T", "t" or a space between date and time, "Z", "z", "UTC" (any
// case) or a signed offset with optional colon or spaces. Error texts:
// "input contains invalid characters", "premature end of input",
// "input is out of range", "trailing input", ... .
//
// Form: YYYY-MM-DD, one of "T" "t" " ", HH:MM:SS, optionally "." and one or
// more digits (the first nine count, the rest are ignored), any spaces, the
// offset, any spaces. The offset is "Z", "z", "UTC" in any case, or "+", "-"
// or U+2212 followed by HH, then ":" or any spaces or nothing, then MM (hours
// 00-23, minutes 00-59). Every field has exactly its width; no other white
// space is accepted (none before the date, none around the separators).
// Faults, checked from left to right:
// - the input ends where more is required (a missing offset included):
//   "premature end of input";
// - a byte other than the one required (a letter for a digit, "/" for "-"):
//   "input contains invalid characters";
// - a field outside its range as it is read (month 00 or 13, day 00 or 32,
//   hour 24, minute or second 60 — leap seconds are refused — or an offset
//   hour above 23): "input is out of range";
// - after the offset anything but spaces: "trailing input";
// - then a day past the month's end (February 30, February 29 of a common
//   year), or an offset that moves the instant out of the years 0000 to
//   9999 in UTC (0000-01-01T00:00:00+01:00): "input is out of range".
// "no possible date and time matching input" and "input is not enough for
// unique date and time" (conflicting or missing fields in a date library)
// cannot arise from this fixed form. Any bytes are safe to pass.
Result<UtcTime> parse_rfc3339(std::string_view text);

// YYYY-MM-DD.
std::string format_date(const LocalDate& d);

// The calendar date of t in the local time zone: calls tzset, so the TZ value
// at the time of the call counts (like tzset itself, not safe against a
// concurrent setenv).
LocalDate local_date_of(UtcTime t);

// Whole seconds from `from` to `to`, truncated toward zero (negative when
// `to` is earlier). Never overflows.
int64_t whole_seconds_between(UtcTime from, UtcTime to);

// UTC now from the system clock.
UtcTime utc_now();

}  // namespace corvane
