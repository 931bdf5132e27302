#include "base/datetime.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>

namespace corvane {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// The reader's fault texts; a scanning step returns one of them, or nullptr.
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

// Floor division.
template <class Int>
constexpr Int floor_div(Int a, Int b) {
  Int q = a / b;
  if ((a % b) < 0) --q;
  return q;
}

template <class Int>
struct CivilOf {
  Int year;
  unsigned month;
  unsigned day;
};
using Civil = CivilOf<int64_t>;

// The date of a day counted from 1970-01-01. <chrono> holds years in 16
// bits; the calendar repeats every 400 years (146097 days), so it dates the
// day within its 400-year era and the era adds the rest.
template <class Int>
CivilOf<Int> civil_from_days(Int days) {
  constexpr int kDaysPer400Years = 146097;
  const Int era = floor_div<Int>(days, kDaysPer400Years);
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{static_cast<int>(days - era * kDaysPer400Years)}}};
  return {static_cast<Int>(static_cast<int>(ymd.year())) + era * 400, static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

constexpr __int128 kNanosPerSecond128 = kNanosPerSecond;

constexpr bool fits_int64(__int128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// Whole seconds since 1970 (floored) and the nanoseconds within the second.
struct Split {
  __int128 secs;
  uint32_t nanos;
};

Split split_ticks(UtcTime t) {
  const __int128 count = t.time_since_epoch().count().value();
  if (fits_int64(count)) {
    // The common case, in 64-bit arithmetic; secs * 10^9 is never formed.
    const auto c = static_cast<int64_t>(count);
    int64_t secs = c / kNanosPerSecond;
    int64_t rem = c % kNanosPerSecond;
    if (rem < 0) {
      rem += kNanosPerSecond;
      --secs;
    }
    return {secs, static_cast<uint32_t>(rem)};
  }
  const __int128 secs = floor_div(count, kNanosPerSecond128);
  return {secs, static_cast<uint32_t>(count - secs * kNanosPerSecond128)};
}

// The year's digits: four inside 0000 to 9999, else as many as it takes
// with a sign before a negative one.
char* put_year(char* p, __int128 year) {
  if (year >= 0 && year <= 9999) {
    const auto y = static_cast<unsigned>(year);
    p[0] = static_cast<char>('0' + y / 1000);
    p[1] = static_cast<char>('0' + y / 100 % 10);
    p[2] = static_cast<char>('0' + y / 10 % 10);
    p[3] = static_cast<char>('0' + y % 10);
    return p + 4;
  }
  if (year < 0) *p++ = '-';
  unsigned __int128 mag = year < 0 ? -static_cast<unsigned __int128>(year) : static_cast<unsigned __int128>(year);
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0);
  for (; n < 4; ++n) digits[n] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

constexpr size_t kDateTimeBuf = 80;

// Writes the date-time text into buf (kDateTimeBuf bytes); returns its length
// without the zone designator, which the callers append.
size_t write_date_time(char* buf, UtcTime t) {
  const Split split = split_ticks(t);
  uint32_t nanos = split.nanos;
  __int128 year = 0;
  unsigned month = 0, day = 0, sod = 0;
  if (fits_int64(split.secs)) {
    const auto secs = static_cast<int64_t>(split.secs);
    const int64_t days = floor_div(secs, kSecondsPerDay);
    sod = static_cast<unsigned>(secs - days * kSecondsPerDay);
    const Civil c = civil_from_days(days);
    year = c.year;
    month = c.month;
    day = c.day;
  } else {
    // Far outside the text's span, reached only by arithmetic.
    const __int128 days = floor_div<__int128>(split.secs, kSecondsPerDay);
    sod = static_cast<unsigned>(split.secs - days * kSecondsPerDay);
    const CivilOf<__int128> c = civil_from_days(days);
    year = c.year;
    month = c.month;
    day = c.day;
  }

  char* p = put_year(buf, year);
  p[0] = '-';
  put2(p + 1, month);
  p[3] = '-';
  put2(p + 4, day);
  p[6] = 'T';
  put2(p + 7, sod / 3600);
  p[9] = ':';
  put2(p + 10, sod / 60 % 60);
  p[12] = ':';
  put2(p + 13, sod % 60);
  p += 15;
  if (nanos != 0) {
    int digits = 9;
    if (nanos % 1'000'000 == 0) {
      nanos /= 1'000'000;
      digits = 3;
    } else if (nanos % 1'000 == 0) {
      nanos /= 1'000;
      digits = 6;
    }
    *p++ = '.';
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    p += digits;
  }
  return static_cast<size_t>(p - buf);
}

// A cursor over the input; every read is bounds-checked.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }  // only when !at_end()
  void advance(size_t n = 1) { pos_ += n; }
  std::string_view rest() const { return s_.substr(pos_); }

  // Exactly n ASCII digits as a number.
  const char* digits(int n, unsigned& out) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end()) return kTooShort;
      const char ch = peek();
      if (ch < '0' || ch > '9') return kInvalid;
      v = v * 10 + static_cast<unsigned>(ch - '0');
      advance();
    }
    out = v;
    return nullptr;
  }

  // One given character.
  const char* expect(char want) {
    if (at_end()) return kTooShort;
    if (peek() != want) return kInvalid;
    advance();
    return nullptr;
  }

  void skip_spaces() {
    while (!at_end() && peek() == ' ') advance();
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// A field read in range, or the out-of-range failure.
const char* in_range(unsigned v, unsigned lo, unsigned hi) { return v < lo || v > hi ? kOutOfRange : nullptr; }

struct Fields {
  unsigned year = 0, month = 0, day = 0;
  unsigned hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int32_t offset_seconds = 0;  // east of UTC
};

const char* scan_offset(Scanner& sc, Fields& f) {
  if (sc.at_end()) return kTooShort;
  const char ch = sc.peek();
  if (ch == 'Z' || ch == 'z') {
    sc.advance();
    return nullptr;
  }
  if (ch == 'U' || ch == 'u') {
    static constexpr char kRest[] = {'T', 'C'};
    sc.advance();
    for (char want : kRest) {
      if (sc.at_end()) return kTooShort;
      if (const char got = sc.peek(); got != want && got != want + ('a' - 'A')) return kInvalid;
      sc.advance();
    }
    return nullptr;
  }

  bool negative = false;
  if (ch == '+') {
    sc.advance();
  } else if (ch == '-') {
    negative = true;
    sc.advance();
  } else if (ch == '\xE2') {
    // U+2212 MINUS SIGN is E2 88 92 in UTF-8.
    const std::string_view rest = sc.rest();
    if (rest.size() < 3 || rest[1] != '\x88' || rest[2] != '\x92') return kInvalid;
    negative = true;
    sc.advance(3);
  } else {
    return kInvalid;
  }

  unsigned hours = 0, minutes = 0;
  if (const char* e = sc.digits(2, hours)) return e;
  if (!sc.at_end() && sc.peek() == ':') {
    sc.advance();
  } else {
    sc.skip_spaces();
  }
  if (const char* e = sc.digits(2, minutes)) return e;
  if (const char* e = in_range(hours, 0, 23)) return e;
  if (const char* e = in_range(minutes, 0, 59)) return e;
  const auto secs = static_cast<int32_t>(hours * 3600 + minutes * 60);
  f.offset_seconds = negative ? -secs : secs;
  return nullptr;
}

// The syntax and the ranges of the single fields; nullptr on success.
const char* scan(std::string_view text, Fields& f) {
  Scanner sc(text);
  const char* e = nullptr;

  // Date: YYYY-MM-DD.
  if ((e = sc.digits(4, f.year)) || (e = sc.expect('-'))) return e;
  if ((e = sc.digits(2, f.month)) || (e = in_range(f.month, 1, 12))) return e;
  if ((e = sc.expect('-'))) return e;
  if ((e = sc.digits(2, f.day)) || (e = in_range(f.day, 1, 31))) return e;

  // "T", "t" or a space.
  if (sc.at_end()) return kTooShort;
  if (const char ch = sc.peek(); ch != 'T' && ch != 't' && ch != ' ') return kInvalid;
  sc.advance();

  // Time: HH:MM:SS with an optional fraction. A leap second (60) is refused.
  if ((e = sc.digits(2, f.hour)) || (e = in_range(f.hour, 0, 23))) return e;
  if ((e = sc.expect(':'))) return e;
  if ((e = sc.digits(2, f.minute)) || (e = in_range(f.minute, 0, 59))) return e;
  if ((e = sc.expect(':'))) return e;
  if ((e = sc.digits(2, f.second)) || (e = in_range(f.second, 0, 59))) return e;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.advance();
    if (sc.at_end()) return kTooShort;
    int n = 0;
    uint32_t nanos = 0;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      // Digits beyond the ninth are read and ignored.
      if (n < 9) nanos = nanos * 10 + static_cast<uint32_t>(sc.peek() - '0');
      ++n;
      sc.advance();
    }
    if (n == 0) return kInvalid;
    for (; n < 9; ++n) nanos *= 10;
    f.nanos = nanos;
  }

  sc.skip_spaces();
  if ((e = scan_offset(sc, f))) return e;
  sc.skip_spaces();
  if (!sc.at_end()) return kTrailing;
  return nullptr;
}

}  // namespace

void append_utc(std::string& out, UtcTime t) {
  char buf[kDateTimeBuf];
  size_t n = write_date_time(buf, t);
  buf[n++] = 'Z';
  out.append(buf, n);
}

std::string format_utc(UtcTime t) {
  std::string out;
  append_utc(out, t);
  return out;
}

std::string format_utc_offset(UtcTime t) {
  char buf[kDateTimeBuf];
  const size_t n = write_date_time(buf, t);
  std::string out(buf, n);
  out += "+00:00";
  return out;
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Fields f;
  if (const char* e = scan(text, f)) return Error(e);
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(f.year)}, std::chrono::month{f.month},
                                         std::chrono::day{f.day}};
  if (!date.ok()) return Error(kOutOfRange);  // a day past the month's end

  // An offset can carry the first or the last day of the span out of it.
  const int64_t secs = int64_t{std::chrono::sys_days{date}.time_since_epoch().count()} * kSecondsPerDay +
                       int64_t{f.hour} * 3600 + int64_t{f.minute} * 60 + int64_t{f.second} - f.offset_seconds;
  const __int128 count = static_cast<__int128>(secs) * kNanosPerSecond + f.nanos;
  if (count < kUtcTicksMin || count > kUtcTicksMax) return Error(kOutOfRange);
  return UtcTime(UtcTime::duration(count));
}

std::string format_date(const LocalDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

namespace {
// localtime_r need not read TZ again, so tzset makes a changed TZ count. It
// also re-reads the zone file on each call, and the agent asks for the
// local date four times a second: re-read at once when TZ changes, else
// once a minute (a zone changed in the system settings).
void refresh_time_zone() {
  static std::mutex mu;
  static bool loaded = false;
  static std::string last_tz;
  static std::chrono::steady_clock::time_point last_load;
  const char* tz = std::getenv("TZ");
  std::string current = tz ? std::string("=") + tz : std::string();  // unset differs from empty
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu);
  if (loaded && current == last_tz && now - last_load < std::chrono::seconds(60)) return;
  tzset();
  loaded = true;
  last_tz = std::move(current);
  last_load = now;
}
}  // namespace

LocalDate local_date_of(UtcTime t) {
  // Outside the span (by arithmetic only) the nearest end counts.
  const __int128 whole = split_ticks(t).secs;
  const int64_t secs = whole < kUtcTicksMin / kNanosPerSecond   ? static_cast<int64_t>(kUtcTicksMin / kNanosPerSecond)
                       : whole > kUtcTicksMax / kNanosPerSecond ? static_cast<int64_t>(kUtcTicksMax / kNanosPerSecond)
                                                                : static_cast<int64_t>(whole);
  const auto tt = static_cast<std::time_t>(secs);
  refresh_time_zone();
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) {
    const Civil c = civil_from_days(floor_div(secs, kSecondsPerDay));
    return {static_cast<int>(c.year), c.month, c.day};
  }
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

int64_t whole_seconds_between(UtcTime from, UtcTime to) {
  // Within the span the seconds fit int64 many times over; beyond it
  // (arithmetic only) they saturate.
  const __int128 secs = (to - from).count().value() / kNanosPerSecond;
  if (secs > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (secs < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(secs);
}

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace corvane
