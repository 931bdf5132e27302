// The notification through osascript's display notification.
#pragma once

#include "platform/macos/osascript.h"
#include "platform/notifier.h"

#include <string>
#include <string_view>

namespace corvane {

// Through osascript's display notification, started and not waited for.
class OsascriptNotifier : public Notifier {
 public:
  explicit OsascriptNotifier(Osascript& osascript) : osascript_(osascript) {}
  void notify(std::string_view title, std::string_view message) override;

 private:
  Osascript& osascript_;
};

// "display notification \"…\" with title \"…\"" with both texts escaped for
// an AppleScript string.
std::string notification_script(std::string_view message, std::string_view title);

}  // namespace corvane
