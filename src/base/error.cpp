/*
 * Builds and renders the error chains declared in the header. context() moves the current message
 * to the head of the causes and puts the new text on top, so the causes stay outermost first.
 * display_chain() and fatal_report() walk that list in order to give the one-line and the
 * multi-line forms, and os_error() turns an errno value into an Error.
 */
#include "base/error.h"

#include <cstring>

namespace corvane {

// The lvalue form works on a copy, so the original stays usable, and hands that copy to the rvalue
// form.
Error Error::context(std::string msg) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(msg));
}

Error Error::context(std::string msg) && {
  Error out(std::move(msg));
  out.causes.reserve(causes.size() + 1);
  out.causes.push_back(std::move(message));
  for (auto& c : causes) out.causes.push_back(std::move(c));
  return out;
}

std::string Error::display_chain() const {
  std::string out = message;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

namespace {
// Continuation lines of a multi-line cause are indented under its text.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out += indent;
  }
}
}  // namespace

std::string Error::fatal_report() const {
  std::string out = "Error: " + message;
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes[0], "    ");
    } else {
      for (size_t i = 0; i < causes.size(); ++i) {
        // With two or more causes, each is numbered from 0 and right-aligned in five columns, as
        // in "\n    0: disk full". Continuation lines are indented seven spaces so they sit under
        // the text.
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i], "       ");
      }
    }
  }
  out += "\n";
  return out;
}

Error os_error(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(text);
}

}  // namespace corvane
