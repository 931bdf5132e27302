/*
 * Checks three text helpers on raw bytes: utf8_lossy, which replaces ill-formed UTF-8;
 * display_name, which turns any subject name into one line of printable text with a limit on its
 * characters; and next_code_point, which decodes one character and moves an index forward. The
 * cases fix exactly how many replacements each bad sequence yields and where cuts fall, so
 * changing either rule will show here.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// The expected output for each ill-formed stretch in the cases below.
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, EachMaximalSubpartBecomesOneReplacement) {
  struct Case {
    std::string bytes, text;
  };
  // A valid prefix that is cut short becomes one replacement, while each byte that can never begin
  // or continue a well-formed sequence becomes one of its own; an overlong or out-of-range lead
  // therefore gives one replacement per byte.
  const Case cases[] = {
      {"", ""},
      {"plain \xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", kR},  // a U+FFFD of the text's own stays one
      {"a\xFFz", "a" + kR + "z"},
      {"\xE2\x82z", kR + "z"},                        // a 3-byte sequence cut short
      {"\xF0\x9F\x98z", kR + "z"},                    // a 4-byte one cut short
      {"x\xF0\x9F", "x" + kR},                        // cut off at the end
      {"\xE2\x82\xE2\x82\xAC", kR + "\xE2\x82\xAC"},  // a new lead ends the cut sequence
      {"\x80\xBF", kR + kR},                          // stray continuation bytes, each
      {"\xC0\xAF", kR + kR},                          // overlong: no well-formed start at all
      {"\xE0\x80\xAF", kR + kR + kR},
      {"\xED\xA0\x80", kR + kR + kR},           // an encoded surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // above U+10FFFF
      {"\xF5\x80", kR + kR},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    // The output must always be valid, and the input counts as valid exactly when conversion
    // leaves it unchanged, which ties is_valid_utf8 to utf8_lossy.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
  }
}

// A subject name of any bytes stays one plain run of text in a menu label.
TEST(DisplayName, DropsControlsAndDirectionChangesAndCutsLongNames) {
  // The default limit is 64 characters, counted as characters and not bytes: a longer name keeps
  // 63 and adds the mark, dropping a blank that would sit just before it.
  const std::string a64(64, 'a');
  struct Case {
    const char* name;
    std::string bytes, shown;
  };
  const Case cases[] = {
      {"plain", "Ada Byron", "Ada Byron"},
      {"non-Latin kept", "Ада Лавлейс — שלום", "Ада Лавлейс — שלום"},
      {"escape sequence and bell", "Ada\x1b[31m\x07 Byron", "Ada[31m Byron"},
      {"line breaks and tabs, one blank a run", "Ada\r\n\t\nByron\x0bX\xC2\x85Y\xE2\x80\xA8Z", "Ada Byron X Y Z"},
      {"white space at both ends", " \n Ada \t", "Ada"},
      {"DEL and C1 controls",
       "A\x7f\xC2\x80\xC2\x9F"
       "da",
       "Ada"},
      {"right-to-left override", "Ada \xE2\x80\xAEnoryB", "Ada noryB"},
      {"every direction mark",
       "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9\xE2\x80\x8E"
       "\xE2\x80\x8F\xD8\x9C"
       "Ada",
       "Ada"},
      {"not UTF-8", "Ada\xFF\xE2\x82", "Ada" + kR + kR},
      {"NUL", std::string("Ada\0Byron", 9), "AdaByron"},
      {"64 characters kept whole", a64, a64},
      {"65 cut to 63 and the mark", a64 + "b", std::string(63, 'a') + "…"},
      {"cut on a character boundary", std::string(62, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9",
       std::string(62, 'a') + "\xC3\xA9…"},
      {"no blank before the mark", std::string(62, 'a') + " bcd", std::string(62, 'a') + "…"},
      {"100 KB", std::string(100'000, 'x'), std::string(63, 'x') + "…"},
      {"controls only", "\x1b\x07\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name(c.bytes), c.shown) << c.name;
  }
  // The second argument sets the limit: 4 keeps 3 characters plus the mark.
  EXPECT_EQ(display_name("Ada Byron", 4), "Ada…");
}

TEST(NextCodePoint, StepsOneByteWhereTheTextStopsBeingUtf8) {
  struct Case {
    std::string bytes;
    char32_t cp;
    size_t advance;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xEF\xBF\xBD", U'\uFFFD', 3},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xE2\x82", U'\uFFFD', 1},
      {"\xF0\x9F\x98z", U'\uFFFD', 1},
      {"\xED\xA0\x80", U'\uFFFD', 1},
      {"\xFF", U'\uFFFD', 1},
  };
  // Bad input returns U+FFFD and moves i forward exactly one byte, so a caller stepping through
  // the string picks up again at the next byte; a well-formed U+FFFD moves it by 3.
  for (const auto& c : cases) {
    size_t i = 0;
    EXPECT_EQ(next_code_point(c.bytes, i), c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(i, c.advance) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace corvane
