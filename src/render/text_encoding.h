// Texts for the standard PDF fonts, which hold one byte per character in
// WinAnsiEncoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// UTF-8 to WinAnsiEncoding. Characters the encoding holds map to their byte
// (—, …, •, “ ” included); "→" becomes "->", the page's one arrow form.
// Control characters, other characters and invalid UTF-8 bytes become "?",
// so every input gives a printable, NUL-free text.
std::string to_win_ansi(std::string_view utf8);
// The bytes to_win_ansi gives one code point: one or, for "→", two.
size_t win_ansi_bytes(char32_t cp, char out[2]);

// The first n characters (code points) of a UTF-8 text, the whole text when
// it is shorter; never splits a sequence.
std::string_view utf8_prefix(std::string_view text, size_t n);

// Number of characters (code points) of a UTF-8 text; an invalid byte counts one.
size_t utf8_length(std::string_view text);

}  // namespace corvane
