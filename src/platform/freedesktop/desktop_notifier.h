// Notifications through the desktop's notification service
// (org.freedesktop.Notifications) on the session bus, with the
// application's icon: its theme name in an installed copy, else its pixels
// as image data. The call is sent and never waited for: no answer, or an
// error, is ignored. Main thread only.
#pragma once

#include "platform/freedesktop/installed_icon.h"
#include "platform/freedesktop/session_bus.h"
#include "platform/notifier.h"
#include "platform/tray.h"

#include <optional>

namespace corvane {

class DesktopNotifier : public Notifier {
 public:
  explicit DesktopNotifier(SessionBus& bus) : bus_(bus) {}
  void notify(std::string_view title, std::string_view message) override;
  // The icon later notifications carry (the tray hands over its own).
  void set_icon(const TrayIcon& pixels, std::optional<InstalledIcon> installed);

 private:
  SessionBus& bus_;
  TrayIcon pixels_;
  std::optional<InstalledIcon> installed_;
};

}  // namespace corvane
