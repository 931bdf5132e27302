// Diagnostics: "[corvane-agent] " + text + "\n" on standard error in one
// write, so lines from different threads never interleave. Control
// characters inside text are written escaped (\n, \t, \x01), so one call
// is always exactly one line.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace corvane {

void diag(std::string_view text);

template <class... Args>
void diagf(fmt::format_string<Args...> f, Args&&... args) {
  diag(fmt::format(f, std::forward<Args>(args)...));
}

// Writes raw text to standard error in one write (the fatal report).
void write_stderr(std::string_view text);

// Appends text with its control characters written as \n, \r, \t or \xHH
// (0x7F included), so that outside text (a file name, a window title)
// stays on the one line it is printed on.
void append_one_line(std::string& out, std::string_view text);

}  // namespace corvane
