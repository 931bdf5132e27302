/*
 * Builds one org.freedesktop.Notifications Notify call per notification and sends it without
 * waiting for an answer. set_icon stores what later calls carry: an installed icon goes by its
 * name in the icon argument, and only when there is none do the pixels go as an image-data hint.
 */
#include "platform/freedesktop/desktop_notifier.h"

#include <systemd/sd-bus.h>

#include <string>

namespace corvane {

void DesktopNotifier::set_icon(const TrayIcon& pixels, std::optional<InstalledIcon> installed) {
  pixels_ = pixels;
  installed_ = std::move(installed);
}

void DesktopNotifier::notify(std::string_view title, std::string_view message) {
  sd_bus* bus = bus_.get();
  if (bus == nullptr) return;
  const std::string summary(title), body(message);
  const std::string icon = installed_ ? installed_->name : "";
  sd_bus_message* m = nullptr;
  // Each later step runs only while r stays non-negative, so the first failure skips the rest and
  // the message is still released at the end.
  int r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "Notify");
  // app name, replaces id, icon, summary, body, actions, hints, expiry (-1: the server's default)
  if (r >= 0) r = sd_bus_message_append(m, "susssas", "Corvane", 0u, icon.c_str(), summary.c_str(), body.c_str(), 0);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  // Pixels go only without an installed icon and with a non-empty buffer. The stride is width*4
  // because rows are packed RGBA, e.g. a 22-pixel-wide icon gives 88.
  if (r >= 0 && !installed_ && !pixels_.rgba.empty()) {
    // width, height, row stride, alpha, bits per sample, channels, RGBA bytes
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "image-data");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(iiibiiay)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiibiiay");
    if (r >= 0) {
      const auto w = static_cast<int32_t>(pixels_.width), h = static_cast<int32_t>(pixels_.height);
      r = sd_bus_message_append(m, "iiibii", w, h, w * 4, 1, 8, 4);
    }
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', pixels_.rgba.data(), pixels_.rgba.size());
    // Closes the structure, the variant and the dict entry in that order, leaving the hints array
    // for the next close.
    for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "i", -1);
  // No reply is wanted; the loop's processing sends it on.
  if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
  if (r >= 0) (void)sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
}

}  // namespace corvane
