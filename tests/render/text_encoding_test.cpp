// Texts for the standard fonts' one-byte encoding.
#include "render/text_encoding.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ToWinAnsi, MapsWhatTheEncodingHoldsAndMarksTheRest) {
  // The NUL case is built with an explicit length of 7, since a plain literal would end at the
  // NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ASCII ~", "plain ASCII ~"},
      {"\u2014\u2026\u2022\u201c\u201d\u20ac", "\x97\x85\x95\x93\x94\x80"},
      {"caf\u00e9 \u00a0\u00ff", "caf\xe9 \xa0\xff"},
      {"a \u2192 b", "a -> b"},
      {"tab\tLF\nCR\rDEL\x7f", "tab?LF?CR?DEL?"},
      {std::string("nul\0end", 7), "nul?end"},
      {"\u4e2d\U0001F600", "??"},
      {"bad \xff \xc3 \xed\xa0\x80 \xc0\xaf", "bad ? ? ??? ??"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_win_ansi(in), out) << in;
}

TEST(Utf8Prefix, CountsCharactersNotBytes) {
  EXPECT_EQ(utf8_prefix("abcdef", 4), "abcd");
  EXPECT_EQ(utf8_prefix("ab", 4), "ab");
  // Each "é" is two bytes, so a two-character prefix is four bytes long.
  EXPECT_EQ(utf8_prefix("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  // The three characters take 2 + 1 + 3 = 6 bytes.
  EXPECT_EQ(utf8_length("\u00e9a\u2192"), 3u);
}

}  // namespace
}  // namespace corvane
