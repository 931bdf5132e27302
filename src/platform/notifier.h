// The one system notification the agent shows: a title and a message,
// shown without waiting; a failure is ignored.
#pragma once

#include "platform/osascript.h"

#include <string>
#include <string_view>

namespace corvane {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Returns at once; never fails.
  virtual void notify(std::string_view title, std::string_view message) = 0;
};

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
