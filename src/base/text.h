// UTF-8 helpers shared by the readers: validation, Unicode white-space
// trimming and lower-casing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

bool is_valid_utf8(std::string_view s);

// Decodes the code point at s[i] and advances i; invalid bytes yield
// U+FFFD and advance one byte.
char32_t next_code_point(std::string_view s, size_t& i);
void append_code_point(std::string& out, char32_t cp);

// s as text: each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string utf8_lossy(std::string_view s);

// Unicode White_Space.
bool is_unicode_whitespace(char32_t cp);
// Removes Unicode white space from both ends.
std::string_view trim_unicode_whitespace(std::string_view s);

// Lower-cases by the full Unicode mapping of the root locale, the same
// whatever the process's locale; bytes that are not UTF-8 are kept.
std::string unicode_lower(std::string_view s);

}  // namespace corvane
