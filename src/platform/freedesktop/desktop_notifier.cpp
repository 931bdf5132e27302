#include "platform/freedesktop/desktop_notifier.h"

#include <systemd/sd-bus.h>

#include <string>

namespace corvane {

void DesktopNotifier::notify(std::string_view title, std::string_view message) {
  sd_bus* bus = bus_.get();
  if (bus == nullptr) return;
  const std::string summary(title), body(message);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "Notify");
  // app name, replaces id, icon, summary, body, actions, hints, expiry (-1: the server's default)
  if (r >= 0) {
    r = sd_bus_message_append(m, "susssasa{sv}i", "Corvane", 0u, "ai.quendrel.corvane", summary.c_str(), body.c_str(), 0,
                              0, -1);
  }
  // No reply is wanted; the loop's processing sends it on.
  if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
  if (r >= 0) (void)sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
}

}  // namespace corvane
