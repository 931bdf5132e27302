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
  line += text;
  line += '\n';
  write_stderr(line);
}

}  // namespace corvane
