/*
 * Tests the UTC time text functions and date helpers. format_utc writes one fixed record form, and
 * parse_rfc3339 reads many RFC 3339 variants, with each refusal giving exactly one of four
 * messages. Round trips over fixed, random and mutated inputs bind the writer and reader together.
 * Expected instants come from at(), which uses <chrono>'s own calendar. local_date_of is checked
 * under TZ strings and named zones through the LocalDateOf fixture, which restores TZ afterwards,
 * and whole_seconds_between is checked for truncation and for the widest span.
 */
#include "base/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace corvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Instants built with <chrono>'s own calendar, not the code under test.
UtcTime at(year_month_day date, nanoseconds time_of_day = 0ns) { return UtcTime(sys_days(date)) + time_of_day; }
// The base instant for most cases; extra is added to the time of day, so t0900(120ms) is
// 09:00:00.120 on that day.
UtcTime t0900(nanoseconds extra = 0ns) { return at(2025y / March / 1, 9h + extra); }

// The ends of UtcTime's range; the cases below expect them to write as the first instant of year
// 0000 and the last nanosecond of year 9999.
constexpr UtcTime kMin = UtcTime::min();
constexpr UtcTime kMax = UtcTime::max();

// ---- Writing ---------------------------------------------------------------

struct FormatCase {
  UtcTime t;
  const char* text;
};

TEST(FormatUtc, DateTimeTextExamples) {
  // Fractions come in groups of three digits: 10 µs writes ".000010", not ".00001", and 1001 µs
  // needs six digits, ".001001". A whole second writes no point at all.
  const FormatCase cases[] = {
      // The documented examples of the text form.
      {t0900(), "2025-03-01T09:00:00Z"},
      {t0900(120ms), "2025-03-01T09:00:00.120Z"},
      {t0900(123456us), "2025-03-01T09:00:00.123456Z"},
      {t0900(1ns), "2025-03-01T09:00:00.000000001Z"},
      // Its edge cases: 10 µs, 5 ms, whole seconds.
      {t0900(10us), "2025-03-01T09:00:00.000010Z"},
      {t0900(5ms), "2025-03-01T09:00:00.005Z"},
      {t0900(5s), "2025-03-01T09:00:05Z"},
      {at(2025y / March / 1, 9h + 5s + 250ms), "2025-03-01T09:00:05.250Z"},
      // Digit count chosen by the finest non-zero unit.
      {t0900(1ms), "2025-03-01T09:00:00.001Z"},
      {t0900(999ms), "2025-03-01T09:00:00.999Z"},
      {t0900(1us), "2025-03-01T09:00:00.000001Z"},
      {t0900(1001us), "2025-03-01T09:00:00.001001Z"},
      {t0900(100ns), "2025-03-01T09:00:00.000000100Z"},
      {t0900(999999999ns), "2025-03-01T09:00:00.999999999Z"},
      // Calendar corners.
      {UtcTime{}, "1970-01-01T00:00:00Z"},
      {UtcTime{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {UtcTime{} - 1s, "1969-12-31T23:59:59Z"},
      {at(2024y / February / 29, 12h), "2024-02-29T12:00:00Z"},
      {at(2000y / February / 29), "2000-02-29T00:00:00Z"},
      {at(1900y / March / 1), "1900-03-01T00:00:00Z"},
      {at(1999y / December / 31, 23h + 59min + 59s), "1999-12-31T23:59:59Z"},
      {at(2100y / March / 1), "2100-03-01T00:00:00Z"},
      // The whole range: years 0000 to 9999, each to the nanosecond.
      {kMin, "0000-01-01T00:00:00Z"},
      {kMax, "9999-12-31T23:59:59.999999999Z"},
      {kMin + 1ns, "0000-01-01T00:00:00.000000001Z"},
      {at(1600y / February / 29, 12h + 1ns), "1600-02-29T12:00:00.000000001Z"},
      {at(1677y / September / 21), "1677-09-21T00:00:00Z"},
      {at(2262y / April / 12, 1us), "2262-04-12T00:00:00.000001Z"},
      {at(9999y / December / 31, 23h + 59min + 59s), "9999-12-31T23:59:59Z"},
      // Outside it, by arithmetic only: a form no reader takes.
      {kMin - 1ns, "-0001-12-31T23:59:59.999999999Z"},
      {kMax + 1ns, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc(c.t), c.text);
  }
}

// append_utc adds to the end of what the string already holds, so a time can be written straight
// into a text being built.
TEST(FormatUtc, AppendKeepsWhatIsThere) {
  std::string out = "\"timestamp\":\"";
  append_utc(out, t0900(250ms));
  out += '"';
  EXPECT_EQ(out, "\"timestamp\":\"2025-03-01T09:00:00.250Z\"");
}

// The same digits as format_utc, with "+00:00" in place of "Z".
TEST(FormatUtcOffset, EndsInZeroOffset) {
  EXPECT_EQ(format_utc_offset(t0900()), "2025-03-01T09:00:00+00:00");
  EXPECT_EQ(format_utc_offset(t0900(250ms)), "2025-03-01T09:00:00.250+00:00");
  EXPECT_EQ(format_utc_offset(t0900(7ns)), "2025-03-01T09:00:00.000000007+00:00");
  EXPECT_EQ(format_utc_offset(UtcTime{}), "1970-01-01T00:00:00+00:00");
}

// ---- Reading: accepted forms -----------------------------------------------

struct AcceptCase {
  const char* text;
  UtcTime want;
};

TEST(ParseRfc3339, AcceptedForms) {
  // Offsets are subtracted to reach UTC: 14:45 at +05:45 is 09:00, and 08:30 at -00:30 is 08:30 +
  // 0:30 = 09:00. ±23:59 is the widest offset taken.
  const AcceptCase cases[] = {
      {"2025-03-01T09:00:00Z", t0900()},
      // Separator "T", "t" or a space; "Z" or "z".
      {"2025-03-01t09:00:00Z", t0900()},
      {"2025-03-01 09:00:00Z", t0900()},
      {"2025-03-01T09:00:00z", t0900()},
      {"2025-03-01t09:00:00z", t0900()},
      // "UTC" in any letter case.
      {"2025-03-01T09:00:00UTC", t0900()},
      {"2025-03-01T09:00:00utc", t0900()},
      {"2025-03-01T09:00:00uTc", t0900()},
      // Optional spaces before the offset, spaces after it.
      {"2025-03-01T09:00:00 Z", t0900()},
      {"2025-03-01 09:00:00 UTC", t0900()},
      {"2025-03-01T09:00:00   +00:00", t0900()},
      {"2025-03-01T09:00:00Z ", t0900()},
      {"2025-03-01T09:00:00.5 Z   ", t0900(500ms)},
      // Offsets: applied, result in UTC (the Part's example first).
      {"2025-03-01 10:00:00+01:00", t0900()},
      {"2025-03-01T10:00:00+0100", t0900()},
      {"2025-03-01T10:00:00+01 00", t0900()},
      {"2025-03-01T10:00:00+01   00", t0900()},
      {"2025-03-01T09:00:00+00:00", t0900()},
      {"2025-03-01T09:00:00-00:00", t0900()},
      {"2025-03-01T08:30:00-00:30", t0900()},
      {"2025-03-01T04:00:00-05:00", t0900()},
      {"2025-03-01T14:45:00+05:45", t0900()},
      {"2025-03-01T08:00:00\u221201:00", t0900()},  // U+2212 MINUS SIGN
      {"2025-03-01T08:00:00\u22120100", t0900()},
      {"2025-03-02T08:59:00+23:59", t0900()},
      {"2025-02-28T09:01:00-23:59", t0900()},
      // Offsets that move the date, across a month, a year and a leap day.
      {"2025-03-01T00:30:00+01:00", at(2025y / February / 28, 23h + 30min)},
      {"2024-12-31T23:30:00-01:00", at(2025y / January / 1, 30min)},
      {"2024-02-29T23:00:00-02:00", at(2024y / March / 1, 1h)},
      {"2024-03-01T00:00:00+00:01", at(2024y / February / 29, 23h + 59min)},
      // Fractions: 1 to 9 digits; more are read and ignored.
      {"2025-03-01T09:00:00.1Z", t0900(100ms)},
      {"2025-03-01T09:00:00.120Z", t0900(120ms)},
      {"2025-03-01T09:00:00.123456Z", t0900(123456us)},
      {"2025-03-01T09:00:00.000000001Z", t0900(1ns)},
      {"2025-03-01T09:00:00.999999999Z", t0900(999999999ns)},
      {"2025-03-01T09:00:00.1234567891Z", t0900(123456789ns)},
      {"2025-03-01T09:00:00.123456789999999999999999Z", t0900(123456789ns)},
      {"2025-03-01T09:00:00.0000000009Z", t0900()},
      {"2025-03-01T10:00:00.250+01:00", t0900(250ms)},
      // Calendar corners.
      {"2024-02-29T00:00:00Z", at(2024y / February / 29)},
      {"2000-02-29T00:00:00Z", at(2000y / February / 29)},
      {"2025-12-31T23:59:59Z", at(2025y / December / 31, 23h + 59min + 59s)},
      {"1970-01-01T00:00:00Z", UtcTime{}},
      {"1969-12-31T23:59:59.999999999Z", UtcTime{} - 1ns},
      // The ends of the range, reached directly or by offset, and the years
      // past 64-bit nanoseconds.
      {"0000-01-01T00:00:00Z", kMin},
      {"9999-12-31T23:59:59.999999999Z", kMax},
      {"9999-12-31T23:59:59Z", at(9999y / December / 31, 23h + 59min + 59s)},
      {"9999-12-31T23:59:59.999999999-00:00", kMax},
      {"0000-01-01T01:00:00+01:00", kMin},
      {"0000-01-01T00:00:00.000000001Z", kMin + 1ns},
      {"1677-09-21T00:12:43.145224191Z", at(1677y / September / 21, 12min + 43s + 145224191ns)},
      {"2262-04-11T23:47:16.854775808Z", at(2262y / April / 11, 23h + 47min + 16s + 854775808ns)},
      {"1000-01-01T00:00:00Z", at(1000y / January / 1)},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    // ASSERT stops at the first text refused and prints the parser's message for it.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.text << " read as " << format_utc(*r);
  }
}

// ---- Reading: faults -------------------------------------------------------

constexpr const char* kInvalid = "input contains invalid characters";
// Every refusal uses exactly one of these messages, and the tests compare them as exact text.
constexpr const char* kShort = "premature end of input";
constexpr const char* kRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

// A std::string, so a case can hold a NUL byte by giving its length.
struct RejectCase {
  std::string text;
  const char* error;
};

TEST(ParseRfc3339, FaultTexts) {
  // The day is held to 1..31 while it is read, which is why "03-32" fails there. Its month's
  // length is checked only later, after the trailing check.
  const RejectCase cases[] = {
      // The input ends where more is required.
      {"", kShort},
      {"2", kShort},
      {"2025", kShort},
      {"2025-", kShort},
      {"2025-03", kShort},
      {"2025-03-0", kShort},
      {"2025-03-01", kShort},
      {"2025-03-01T", kShort},
      {"2025-03-01 ", kShort},
      {"2025-03-01T09", kShort},
      {"2025-03-01T09:00", kShort},
      {"2025-03-01T09:00:0", kShort},
      {"2025-03-01T09:00:00", kShort},  // no offset (the Part's example)
      {"2025-03-01T09:00:00 ", kShort},
      {"2025-03-01T09:00:00.", kShort},
      {"2025-03-01T09:00:00.120", kShort},
      {"2025-03-01T09:00:00+", kShort},
      {"2025-03-01T09:00:00-0", kShort},
      {"2025-03-01T09:00:00+01", kShort},  // minutes are required
      {"2025-03-01T09:00:00+01:", kShort},
      {"2025-03-01T09:00:00+01 ", kShort},
      {"2025-03-01T09:00:00+01:0", kShort},
      {"2025-03-01T09:00:00U", kShort},
      {"2025-03-01T09:00:00Ut", kShort},
      // A byte other than the one required.
      {"x025-03-01T09:00:00Z", kInvalid},
      {"2025-03-0xT09:00:00Z", kInvalid},
      {"2025-03-01T0a:00:00Z", kInvalid},
      {"2025-03-01T09:00:0aZ", kInvalid},
      {"2025/03/01T09:00:00Z", kInvalid},
      {"2025-03/01T09:00:00Z", kInvalid},
      {"2025-3-01T09:00:00Z", kInvalid},
      {"25-03-01T09:00:00Z", kInvalid},
      {"02025-03-01T09:00:00Z", kInvalid},
      {"+2025-03-01T09:00:00Z", kInvalid},
      {" 2025-03-01T09:00:00Z", kInvalid},
      {"2025-03-01X09:00:00Z", kInvalid},
      {"2025-03-01_09:00:00Z", kInvalid},
      {"2025-03-01  09:00:00Z", kInvalid},
      {"2025-03-01\t09:00:00Z", kInvalid},
      {"2025-03-01T9:00:00Z", kInvalid},
      {"2025-03-01T09-00-00Z", kInvalid},
      {"2025-03-01T09:00Z", kInvalid},
      {"2025-03-01T09:00:000Z", kInvalid},
      {"2025-03-01T09:00:00,5Z", kInvalid},
      {"2025-03-01T09:00:00.Z", kInvalid},
      {"2025-03-01T09:00:00.+01:00", kInvalid},
      {"2025-03-01T09:00:00Q", kInvalid},
      {"2025-03-01T09:00:00GMT", kInvalid},
      {"2025-03-01T09:00:00UTX", kInvalid},
      {"2025-03-01T09:00:00UT+01:00", kInvalid},
      {"2025-03-01T09:00:00*01:00", kInvalid},
      {"2025-03-01T09:00:00\t+01:00", kInvalid},
      {"2025-03-01T09:00:00+1:00", kInvalid},
      {"2025-03-01T09:00:00+01:0x", kInvalid},
      {"2025-03-01T09:00:00+01::00", kInvalid},
      {"2025-03-01T09:00:00+01-00", kInvalid},
      {"2025-03-01T09:00:00+01: 00", kInvalid},
      {"2025-03-01T09:00:00\u201301:00", kInvalid},  // U+2013 EN DASH
      {"2025-03-01T09:00:00\xE2\x88", kInvalid},     // cut MINUS SIGN
      {"2025-03-01T09:00:00\xE2", kInvalid},
      {"2025-03-01T09:00:00\xFF", kInvalid},
      {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95-03-01T09:00:00Z", kInvalid},  // fullwidth
      {std::string("2025-03-01T09:00:00\0Z", 21), kInvalid},
      // A field outside its range.
      {"2025-00-01T09:00:00Z", kRange},
      {"2025-13-01T09:00:00Z", kRange},
      {"2025-99-01T09:00:00Z", kRange},
      {"2025-03-00T09:00:00Z", kRange},
      {"2025-03-32T09:00:00Z", kRange},
      {"2025-03-01T24:00:00Z", kRange},
      {"2025-03-01T25:00:00Z", kRange},
      {"2025-03-01T09:60:00Z", kRange},
      {"2025-03-01T09:00:60Z", kRange},  // leap seconds are refused
      {"2016-12-31T23:59:60Z", kRange},
      {"2025-03-01T09:00:61Z", kRange},
      {"2025-03-01T09:00:00+24:00", kRange},
      {"2025-03-01T09:00:00+99:00", kRange},
      {"2025-03-01T09:00:00+01:60", kRange},
      {"2025-03-01T09:00:00-00:99", kRange},
      // Fields are judged as they are read, before later faults.
      {"2025-13", kRange},
      {"2025-13-01Tjunk", kRange},
      {"2025-03-01T25", kRange},
      // Days past the month's end.
      {"2025-02-29T09:00:00Z", kRange},
      {"2025-02-30T09:00:00Z", kRange},
      {"2024-02-30T09:00:00Z", kRange},
      {"1900-02-29T09:00:00Z", kRange},
      {"2025-04-31T09:00:00Z", kRange},
      {"2025-06-31T09:00:00Z", kRange},
      {"2025-09-31T09:00:00Z", kRange},
      {"2025-11-31T09:00:00Z", kRange},
      // An offset that carries the instant out of the years 0000 to 9999.
      {"9999-12-31T23:59:59.999999999-23:59", kRange},
      {"9999-12-31T23:59:59-00:01", kRange},
      {"0000-01-01T00:00:00+23:59", kRange},
      {"0000-01-01T00:59:59.999999999+01:00", kRange},
      // Text after the offset other than spaces.
      {"2025-03-01T09:00:00Zx", kTrailing},
      {"2025-03-01T09:00:00Z Z", kTrailing},
      {"2025-03-01T09:00:00zz", kTrailing},
      {"2025-03-01T09:00:00UTCx", kTrailing},
      {"2025-03-01T09:00:00UTC+01:00", kTrailing},
      {"2025-03-01T09:00:00+01:00:00", kTrailing},
      {"2025-03-01T09:00:00+01:000", kTrailing},
      {"2025-03-01T09:00:00+01:00 x", kTrailing},
      {"2025-03-01T09:00:00Z\t", kTrailing},
      {"2025-03-01T09:00:00Z\n", kTrailing},
      {"2025-03-01T09:00:00Z\r\n", kTrailing},
      {std::string("2025-03-01T09:00:00Z\0", 21), kTrailing},
      {"2025-03-01T09:00:00Z\xC2\xA0", kTrailing},  // NO-BREAK SPACE
      // A trailing fault is found before the calendar check.
      {"2025-02-30T09:00:00Zx", kTrailing},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.ok()) << "'" << c.text << "' read as " << format_utc(*r);
    EXPECT_EQ(r.error().message, c.error) << "'" << c.text << "'";
    // No cause is attached to any of these errors; the message stands alone.
    EXPECT_TRUE(r.error().causes.empty());
  }
}

// No prefix of a valid text is taken as complete or as a bad byte: each one, down to the empty
// string, is a premature end.
TEST(ParseRfc3339, EveryProperPrefixEndsPrematurely) {
  const char* texts[] = {
      "2025-03-01T09:00:00Z",
      "2025-03-01 10:00:00.250+01:00",
      "2025-03-01t09:00:00 UTC",
      "2025-03-01T08:00:00.123456789\u221201 00",
  };
  for (std::string_view text : texts) {
    ASSERT_TRUE(parse_rfc3339(text).ok()) << text;
    for (size_t n = 0; n < text.size(); ++n) {
      // A cut inside U+2212 leaves a byte that is not a sign.
      if (text.substr(0, n).ends_with("\xE2") || text.substr(0, n).ends_with("\xE2\x88")) continue;
      auto r = parse_rfc3339(text.substr(0, n));
      ASSERT_FALSE(r.ok()) << text.substr(0, n);
      EXPECT_EQ(r.error().message, kShort) << "'" << text.substr(0, n) << "'";
    }
  }
}

TEST(ParseRfc3339, ReadsOnlyItsOwnBytes) {
  // The input is a view inside a longer buffer: nothing past its end counts.
  const std::string buffer = "2025-03-01T09:00:00Z and more";
  // Exactly the 20 bytes of the text: it reads, though more bytes follow in the buffer.
  auto r = parse_rfc3339(std::string_view(buffer).substr(0, 20));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, t0900());
  // Cutting before the "Z" must end prematurely; a read past the view would find the "Z" and
  // succeed.
  auto cut = parse_rfc3339(std::string_view(buffer).substr(0, 19));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, kShort);
}

TEST(ParseRfc3339, ArbitraryBytesNeverCrash) {
  // Mutations of valid texts and random bytes; the sanitizer builds check
  // that no read leaves the input.
  std::mt19937_64 rng(20250301);
  const std::string seeds[] = {"2025-03-01T09:00:00.123456789+01:00", "2025-03-01 09:00:00 UTC  ",
                               "2025-03-01T08:00:00\u221201:00"};
  // The "s" suffix makes a std::string so that a NUL can be appended, since a plain literal ends
  // at its first NUL. The set mixes the text's own characters with the bytes of U+2212 and 0xFF.
  const std::string alphabet = "0123456789-:.+ TtZzUuCc\xE2\x88\x92\xFF"s + '\0';
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = seeds[rng() % 3];
    // One to four edits, each a replace, an insert or an erase at a random position.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const char ch = alphabet[rng() % alphabet.size()];
      // An empty string gives position 0, which insert can use and which replace and erase skip.
      const size_t pos = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 3) {
        case 0:
          if (!s.empty()) s[pos] = ch;
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), ch);
          break;
        default:
          if (!s.empty()) s.erase(pos, 1);
          break;
      }
    }
    auto r = parse_rfc3339(s);
    if (r.ok()) {
      ++accepted;
      // Whatever is accepted writes back to a text that reads the same.
      auto again = parse_rfc3339(format_utc(*r));
      ASSERT_TRUE(again.ok()) << s;
      EXPECT_EQ(*again, *r) << s;
    }
  }
  // At least one mutant must be accepted, or the round-trip check above never ran.
  EXPECT_GT(accepted, 0u);
  for (int round = 0; round < 20000; ++round) {
    // 0 to 47 random bytes; none is expected to form a valid text.
    std::string s(rng() % 48, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    EXPECT_FALSE(parse_rfc3339(s).ok());
  }
}

// ---- Round trips -----------------------------------------------------------

TEST(RoundTrip, WriteThenReadGivesTheSameInstant) {
  // The range ends and the values right around the epoch, where the sign of the time changes.
  std::vector<UtcTime> times = {kMin,    kMax,         UtcTime{},   UtcTime{} - 1ns, UtcTime{} + 1ns,
                                t0900(), t0900(120ms), t0900(10us), t0900(1ns)};
  std::mt19937_64 rng(42);
  for (int i = 0; i < 10000; ++i) {
    // Any instant at all, then the same one cut to ms and µs.
    const auto t = UtcTime(nanoseconds(static_cast<int64_t>(rng())));
    times.push_back(t);
    times.push_back(floor<milliseconds>(t));
    times.push_back(floor<microseconds>(t));
    times.push_back(floor<seconds>(t));
  }
  for (UtcTime t : times) {
    const std::string text = format_utc(t);
    auto r = parse_rfc3339(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message;
    EXPECT_EQ(*r, t) << text;
    // The "+00:00" form must read back to the same instant too.
    auto r2 = parse_rfc3339(format_utc_offset(t));
    ASSERT_TRUE(r2.ok()) << format_utc_offset(t);
    EXPECT_EQ(*r2, t);
  }
}

TEST(RoundTrip, ReadThenWriteNormalisesToTheRecordsForm) {
  // Reading applies the offset and drops the input's letter case, spaces and digit padding:
  // ".500000" writes back as ".500" and ".000010000" as ".000010".
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-01 10:00:00+01:00", "2025-03-01T09:00:00Z"},
      {"2025-03-01t09:00:00.500000z", "2025-03-01T09:00:00.500Z"},
      {"2025-03-01T09:00:00.000010000 UTC", "2025-03-01T09:00:00.000010Z"},
      {"2025-03-01T09:00:00.120Z", "2025-03-01T09:00:00.120Z"},
      {"2025-03-01T09:00:00.000000001Z", "2025-03-01T09:00:00.000000001Z"},
  };
  for (const auto& [in, out] : cases) {
    auto r = parse_rfc3339(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(format_utc(*r), out) << in;
  }
}

// ---- Dates and spans -------------------------------------------------------

TEST(FormatDate, ZeroPadded) {
  EXPECT_EQ(format_date({2025, 3, 1}), "2025-03-01");
  EXPECT_EQ(format_date({2025, 12, 31}), "2025-12-31");
  // The year is always four digits, so 999 becomes "0999"; a default LocalDate is 1970-01-01.
  EXPECT_EQ(format_date({999, 1, 9}), "0999-01-09");
  EXPECT_EQ(format_date(LocalDate{}), "1970-01-01");
}

TEST(LocalDate, OrdersByYearMonthDay) {
  EXPECT_LT((LocalDate{2024, 12, 31}), (LocalDate{2025, 1, 1}));
  EXPECT_LT((LocalDate{2025, 2, 28}), (LocalDate{2025, 3, 1}));
  EXPECT_EQ((LocalDate{2025, 3, 1}), (LocalDate{2025, 3, 1}));
}

class LocalDateOf : public ::testing::Test {
 protected:
  // Keeps TZ as found, or nothing if it is unset, so TearDown can put it back.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // Restores or removes TZ and calls tzset, so the C library's zone matches again for later tests.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Sets TZ and applies it at once with tzset.
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

struct ZoneCase {
  const char* tz;
  UtcTime t;
  LocalDate want;
};

TEST_F(LocalDateOf, FollowsTheZoneInTz) {
  // POSIX offsets count west as positive: "JST-9" is UTC+9, so 15:00 UTC is midnight of the next
  // day there. "<+1345>-13:45" is UTC+13:45, so 10:15 UTC plus 13:45 reaches 24:00, the next day.
  const ZoneCase cases[] = {
      // POSIX zone strings (no time-zone database needed).
      {"UTC0", at(2025y / March / 1, 23h + 59min + 59s), {2025, 3, 1}},
      {"UTC0", at(2025y / March / 2), {2025, 3, 2}},
      {"JST-9", at(2025y / March / 1, 14h + 59min), {2025, 3, 1}},
      {"JST-9", at(2025y / March / 1, 15h), {2025, 3, 2}},
      {"<-05>5", at(2025y / March / 1, 4h + 59min), {2025, 2, 28}},
      {"<-05>5", at(2025y / March / 1, 5h), {2025, 3, 1}},
      {"<+1345>-13:45", at(2024y / December / 31, 10h + 15min), {2025, 1, 1}},
      // Daylight saving time: UTC-5 in winter, UTC-4 in summer.
      {"EST5EDT,M3.2.0,M11.1.0", at(2025y / January / 1, 4h + 30min), {2024, 12, 31}},
      {"EST5EDT,M3.2.0,M11.1.0", at(2025y / January / 1, 5h + 30min), {2025, 1, 1}},
      {"EST5EDT,M3.2.0,M11.1.0", at(2025y / July / 1, 3h + 30min), {2025, 6, 30}},
      {"EST5EDT,M3.2.0,M11.1.0", at(2025y / July / 1, 4h + 30min), {2025, 7, 1}},
      // Before the epoch the second is floored, not truncated.
      {"UTC0", UtcTime{} - 1ns, {1969, 12, 31}},
      {"UTC0", UtcTime{}, {1970, 1, 1}},
      // The ends of the range.
      {"UTC0", kMin, {0, 1, 1}},
      {"UTC0", kMax, {9999, 12, 31}},
  };
  for (const auto& c : cases) {
    use_zone(c.tz);
    EXPECT_EQ(local_date_of(c.t), c.want) << c.tz << " " << format_utc(c.t);
  }
}

TEST_F(LocalDateOf, NamedZonesFromTheDatabase) {
  use_zone("Asia/Tokyo");
  // tzset sets tzname. If the named zone did not load, the name is not "JST" and the test is
  // skipped instead of failing.
  if (std::string(tzname[0]) != "JST") GTEST_SKIP() << "no time-zone database";
  EXPECT_EQ(local_date_of(at(2025y / March / 1, 15h)), (LocalDate{2025, 3, 2}));
  use_zone("America/New_York");
  EXPECT_EQ(local_date_of(at(2025y / July / 1, 3h + 30min)), (LocalDate{2025, 6, 30}));
  EXPECT_EQ(local_date_of(at(2025y / July / 1, 4h + 30min)), (LocalDate{2025, 7, 1}));
}

TEST_F(LocalDateOf, SeesTzChangedWithoutTzset) {
  use_zone("UTC0");
  // 20:00 UTC is 05:00 the next day under JST-9, so the second check sees the date change only if
  // the new TZ is read.
  const UtcTime t = at(2025y / March / 1, 20h);
  EXPECT_EQ(local_date_of(t), (LocalDate{2025, 3, 1}));
  setenv("TZ", "JST-9", 1);  // no tzset: local_date_of must still notice
  EXPECT_EQ(local_date_of(t), (LocalDate{2025, 3, 2}));
}

struct SpanCase {
  UtcTime from;
  UtcTime to;
  int64_t want;
};

// Results truncate toward zero in both directions: 1999 ms gives 1 and -1999 ms gives -1, not -2.
// From -500 ms to +700 ms is 1.2 s, which gives 1.
TEST(WholeSecondsBetween, TruncatesTowardZero) {
  const UtcTime base = t0900();
  // Widest span: 10000 years of 365.2425 days is 3652425 days, or 315569520000 s. kMax falls one
  // nanosecond short of that, which truncates to 315569519999. In nanoseconds that is about
  // 3.2e20, past the 64-bit range.
  const SpanCase cases[] = {
      {base, base, 0},
      {base, base + 999ms, 0},
      {base, base + 1s, 1},
      {base, base + 1999ms, 1},
      {base, base + 59s + 999999999ns, 59},
      {base, base + 60s, 60},
      {base, base + 181s, 181},
      {base, base + 1s - 1ns, 0},
      // Negative spans truncate toward zero too.
      {base + 999ms, base, 0},
      {base + 1s, base, -1},
      {base + 1999ms, base, -1},
      {base + 181s, base, -181},
      // Across the epoch.
      {UtcTime{} - 500ms, UtcTime{} + 700ms, 1},
      {UtcTime{} + 700ms, UtcTime{} - 500ms, -1},
      // The widest span does not overflow.
      {kMin, kMax, 315569519999},
      {kMax, kMin, -315569519999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_seconds_between(c.from, c.to), c.want) << format_utc(c.from) << " -> " << format_utc(c.to);
  }
}

}  // namespace
}  // namespace corvane
