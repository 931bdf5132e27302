#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, EachMaximalSubpartBecomesOneReplacement) {
  struct Case {
    std::string bytes, text;
  };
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
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
  }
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
  for (const auto& c : cases) {
    size_t i = 0;
    EXPECT_EQ(next_code_point(c.bytes, i), c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(i, c.advance) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace corvane
