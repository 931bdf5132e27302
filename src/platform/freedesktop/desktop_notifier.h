// Notifications through the desktop's notification service
// (org.freedesktop.Notifications) on the session bus. The call is sent and
// never waited for: no answer, or an error, is ignored. Main thread only.
#pragma once

#include "platform/freedesktop/session_bus.h"
#include "platform/notifier.h"

namespace corvane {

class DesktopNotifier : public Notifier {
 public:
  explicit DesktopNotifier(SessionBus& bus) : bus_(bus) {}
  void notify(std::string_view title, std::string_view message) override;

 private:
  SessionBus& bus_;
};

}  // namespace corvane
