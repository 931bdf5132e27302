/*
 * Decodes UTF-8 one code point at a time and builds validation, whitespace trimming, lossy repair
 * and lower-casing on that decoder. next_code_point is the shared step: it moves an index past one
 * well-formed sequence, or past a single byte while returning U+FFFD. Validation and lower-casing
 * use that one-byte U+FFFD to tell malformed input apart. Lower-casing of non-ASCII goes through a
 * C.UTF-8 locale that is created once, and code points are left unchanged when that locale can't
 * be made.
 */
#include "receipts/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace corvane {

// Precondition i < s.size(). Only shortest-form sequences are accepted: leads C0 and C1 are
// refused, and three- and four-byte results are range-checked. Any failure consumes exactly one
// byte and yields U+FFFD. Example: "\xC3\xA9" decodes to 0xE9 and i moves on by 2.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    char32_t cp = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Refuses overlong forms such as E0 80 80, which decodes to 0 and so is below 0x800, and
    // refuses UTF-16 surrogate values.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      i += 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) | (char32_t(b(i + 2) & 0x3F) << 6) |
                  (b(i + 3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  ++i;
  return 0xFFFD;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t before = i;
    char32_t cp = next_code_point(s, i);
    // A real U+FFFD in the text (EF BF BD) advances three bytes, so only the one-byte case counts
    // as invalid.
    if (cp == 0xFFFD && i - before == 1) return false;
  }
  return true;
}

// Picks the byte count from cp's size class alone and never checks that cp is at most 0x10FFFF.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Malformed bytes decode as U+FFFD, which is not whitespace, so they stop the trim and are kept.
// Example: "  a b  " has start 2 and end 5, which gives "a b".
std::string_view trim_unicode_whitespace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!is_unicode_whitespace(next_code_point(s, next))) break;
    start = next;
  }
  // Scan forward, remembering where the last non-space code point ended.
  size_t end = start, i = start;
  // end starts at start, so an input made only of whitespace trims to an empty view.
  while (i < s.size()) {
    char32_t cp = next_code_point(s, i);
    if (!is_unicode_whitespace(cp)) end = i;
  }
  return s.substr(start, end - start);
}

namespace {
locale_t utf8_locale() {
  // Built once on first use. It stays null when C.UTF-8 can't be made, and it is never freed.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}
}  // namespace

// Well-formed text comes back byte for byte, while each malformed byte becomes the three bytes EF
// BF BD, so the output can be longer than the input.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) append_code_point(out, next_code_point(s, i));
  return out;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is lower-cased here without the locale, so it is lowered even when no locale could be
    // made.
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    size_t before = i;
    char32_t cp = next_code_point(s, i);
    if (cp == 0xFFFD && i - before == 1) {
      // Stray bytes are copied rather than replaced, so the result keeps malformed input as it
      // was.
      out += s[before];  // keep stray bytes as they were
      continue;
    }
    if (loc != static_cast<locale_t>(0)) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    append_code_point(out, cp);
  }
  return out;
}

}  // namespace corvane
