/*
 * UTF-8 helpers built on ICU: decoding, validation, encoding, white-space trimming, cleaning
 * outside names for display, lossy repair and lower-casing. next_code_point is the common step;
 * callers tell its one-byte U+FFFD for a bad byte apart from a real U+FFFD by how far the index
 * moved.
 */
#include "base/text.h"

#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

namespace corvane {

char32_t next_code_point(std::string_view s, size_t& i) {
  const size_t before = i;
  UChar32 cp = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, s.size(), cp);
  if (cp >= 0) return static_cast<char32_t>(cp);
  // U8_NEXT marks an ill-formed sequence with a negative cp and may have moved past several bytes;
  // stepping just one byte past the start lets a reader point at the first bad byte.
  i = before + 1;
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
    // A real U+FFFD takes three bytes, so only a one-byte step means the input was not UTF-8.
    if (cp == 0xFFFD && i - before == 1) return false;
  }
  return true;
}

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
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!is_unicode_whitespace(next_code_point(s, next))) break;
    start = next;
  }
  // Scan forward, remembering where the last non-space code point ended.
  size_t end = start, i = start;
  while (i < s.size()) {
    char32_t cp = next_code_point(s, i);
    // end is just past the last code point that is not white space; for all-space input it stays
    // at start and the result is empty. Example: "  a b  " yields "a b".
    if (!is_unicode_whitespace(cp)) end = i;
  }
  return s.substr(start, end - start);
}

namespace {

bool is_line_break_or_tab(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Controls, and the bidirectional formatting characters (ALM, LRM, RLM, the
// embeddings and overrides, the isolates).
bool is_dropped_from_a_name(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string display_name(std::string_view text, size_t max_chars) {
  // Returning here also keeps max_chars - 1 below from wrapping.
  if (max_chars == 0) return {};
  const std::string valid = utf8_lossy(text);
  std::string cleaned;
  cleaned.reserve(valid.size());
  bool after_break = false;
  for (size_t i = 0; i < valid.size();) {
    const char32_t cp = next_code_point(valid, i);
    if (is_line_break_or_tab(cp)) {
      // Dropped controls leave after_break set, so a break, a control and another break still give
      // one blank.
      if (!after_break) cleaned += ' ';
      after_break = true;
    } else if (!is_dropped_from_a_name(cp)) {
      append_code_point(cleaned, cp);
      after_break = false;
    }
  }
  const std::string_view name = trim_unicode_whitespace(cleaned);
  size_t chars = 0, cut = 0;
  for (size_t i = 0; i < name.size(); ++chars) {
    // cut is the byte offset where the max_chars-th character starts. Example: max_chars 5 and
    // "abcdefg" give 7 characters and cut 4, so the result is "abcd…", the ellipsis being the
    // fifth character.
    if (chars == max_chars - 1) cut = i;
    (void)next_code_point(name, i);
  }
  if (chars <= max_chars) return std::string(name);
  return std::string(trim_unicode_whitespace(name.substr(0, cut))) + "…";
}

namespace {

// Lower-cases one run of valid UTF-8 by the full mapping of the root locale,
// which takes context into account (final sigma) and may change the length
// (U+0130 becomes i and a combining dot).
void append_lower_run(std::string_view run, std::string& out) {
  if (run.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // This call, with no buffer, only measures the UTF-16 length and leaves an overflow error in
  // status, so status is reset before the real conversion.
  u_strFromUTF8(nullptr, 0, &units, run.data(), static_cast<int32_t>(run.size()), &status);
  std::u16string wide(static_cast<size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units, nullptr, run.data(), static_cast<int32_t>(run.size()), &status);
  // A first guess with room for mappings that grow; on overflow ICU reports the needed length, and
  // the second attempt uses a buffer of that size.
  std::u16string lowered(wide.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n =
        u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), units, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) break;
    lowered.resize(static_cast<size_t>(n));
    int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &bytes, lowered.data(), n, &status);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(bytes));
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data() + at, bytes, nullptr, lowered.data(), n, &status);
    if (U_SUCCESS(status)) return;
    out.resize(at);
    break;
  }
  out.append(run);  // cannot happen for valid input; keep the text rather than lose it
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0, kept = 0;  // s[kept, i) is well-formed and not yet copied
  while (i < s.size()) {
    const size_t before = i;
    UChar32 cp = 0;
    U8_NEXT(bytes, i, s.size(), cp);
    // Well-formed code points are not copied one by one but in bulk when a bad sequence or the end
    // is reached.
    if (cp >= 0) continue;
    out.append(s.substr(kept, before - kept));
    out += "\xEF\xBF\xBD";
    kept = i;
  }
  out.append(s.substr(kept));
  return out;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // ASCII needs no library; stray bytes are kept as they were and split
  // the text into runs that are lowered on their own.
  size_t run_start = 0, i = 0;
  bool ascii_only = true;
  auto flush = [&](size_t end) {
    std::string_view run = s.substr(run_start, end - run_start);
    if (ascii_only) {
      // A run with no byte above 0x7F is lowered by adding 32 to A to Z, without ICU.
      for (char c : run) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    } else {
      append_lower_run(run, out);
    }
    ascii_only = true;
  };
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t before = i;
    if (next_code_point(s, i) == 0xFFFD && i - before == 1) {
      flush(before);
      // The stray byte is copied unchanged rather than replaced, and the next run starts after it.
      out += s[before];
      run_start = i;
      continue;
    }
    ascii_only = false;
  }
  flush(s.size());
  return out;
}

}  // namespace corvane
