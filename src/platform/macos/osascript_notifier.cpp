#include "platform/macos/osascript_notifier.h"

#include <fmt/format.h>

namespace corvane {

namespace {

std::string applescript_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string notification_script(std::string_view message, std::string_view title) {
  return fmt::format("display notification \"{}\" with title \"{}\"", applescript_string(message),
                     applescript_string(title));
}

void OsascriptNotifier::notify(std::string_view title, std::string_view message) {
  (void)osascript_.spawn(notification_script(message, title));
}

}  // namespace corvane
