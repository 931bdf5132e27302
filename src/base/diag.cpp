#include "base/diag.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace corvane {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void append_one_line(std::string& out, std::string_view text) {
  auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7F; };
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);  // texts are mostly plain: copied in runs
    if (run == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[run]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
    i = run + 1;
  }
}

void diag(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 18);
  line += "[corvane-agent] ";
  // Texts quote file names and window titles; a control character in one
  // must not end the line and start a forged one.
  append_one_line(line, text);
  line += '\n';
  write_stderr(line);
}

}  // namespace corvane
