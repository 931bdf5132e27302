#include "platform/diag.h"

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
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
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
