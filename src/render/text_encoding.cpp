#include "render/text_encoding.h"

#include "base/text.h"

#include <array>
#include <cstdint>

namespace corvane {

namespace {

// The characters of WinAnsiEncoding 0x80-0x9F (0 = unused byte).
constexpr std::array<char16_t, 32> kWinAnsiHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char win_ansi_byte(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return static_cast<char>(cp);
  if (cp >= 0xA0 && cp <= 0xFF) return static_cast<char>(cp);
  for (size_t k = 0; k < kWinAnsiHigh.size(); ++k) {
    if (kWinAnsiHigh[k] != 0 && kWinAnsiHigh[k] == cp) return static_cast<char>(0x80 + k);
  }
  return '?';
}

}  // namespace

size_t win_ansi_bytes(char32_t cp, char out[2]) {
  if (cp == 0x2192) {
    out[0] = '-';
    out[1] = '>';
    return 2;
  }
  out[0] = win_ansi_byte(cp);
  return 1;
}

std::string to_win_ansi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  char bytes[2];
  for (size_t i = 0; i < utf8.size();) {
    // Invalid bytes arrive as U+FFFD, which the encoding lacks.
    out.append(bytes, win_ansi_bytes(next_code_point(utf8, i), bytes));
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) next_code_point(text, i);
  return text.substr(0, i);
}

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
  return count;
}

}  // namespace corvane
