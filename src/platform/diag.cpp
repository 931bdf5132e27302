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

void diag(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 18);
  line += "[corvane-agent] ";
  // Texts quote file names and window titles; a control character in one
  // must not end the line and start a forged one.
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F) {
      line += static_cast<char>(c);
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += fmt::format("\\x{:02x}", c);
    }
  }
  line += '\n';
  write_stderr(line);
}

}  // namespace corvane
