// UTF-8 helpers shared by the readers: validation, Unicode white-space
// trimming and lower-casing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

bool is_valid_utf8(std::string_view s);

// Decodes the code point at s[i] and advances i. Where no well-formed
// sequence starts it yields U+FFFD and advances one byte, so that a reader
// sees the first byte that is not UTF-8; text to be kept is replaced by
// utf8_lossy.
char32_t next_code_point(std::string_view s, size_t& i);
void append_code_point(std::string& out, char32_t cp);

// s as text: each maximal subpart of an ill-formed sequence (the longest
// start of a well-formed one, else a single byte) becomes one U+FFFD, as
// ICU converts. A cut-off "\xE2\x82" is one U+FFFD, an encoded surrogate
// "\xED\xA0\x80" three.
std::string utf8_lossy(std::string_view s);

// Unicode White_Space.
bool is_unicode_whitespace(char32_t cp);
// Removes Unicode white space from both ends.
std::string_view trim_unicode_whitespace(std::string_view s);

// A name from outside (a certificate's subject) as a menu shows it: bytes
// that are not UTF-8 replaced as utf8_lossy does; controls (C0, DEL, C1)
// and the bidirectional marks, embeddings, overrides and isolates removed,
// so the name can neither reorder nor break the label around it; each run
// of line breaks and tabs one blank; white space at both ends dropped; at
// most max_chars characters, a cut marked by "…".
inline constexpr size_t kDisplayNameChars = 64;
std::string display_name(std::string_view text, size_t max_chars = kDisplayNameChars);

// Lower-cases by the full Unicode mapping of the root locale, the same
// whatever the process's locale; bytes that are not UTF-8 are kept.
std::string unicode_lower(std::string_view s);

}  // namespace corvane
