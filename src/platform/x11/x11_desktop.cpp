#include "platform/x11/x11_desktop.h"

#include "base/diag.h"
#include "platform/x11/browser_classes.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_windows.h"

#include <fmt/format.h>

#include <cstdlib>

namespace corvane::x11 {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kTabAddressBudget = 200ms;

bool X11PasteAccess::is_granted(bool) { return true; }

FocusReads X11PasteAccess::read_focus() {
  Connection* c = thread_connection();
  if (!c || c->lost()) return {};
  Window w = focused_client_window(*c);
  if (w == None) return {};
  FocusReads f;
  f.app_found = true;
  f.app_title = application_title(window_class(*c, w));
  f.window_title = window_title(*c, w);
  return f;
}

FrontmostApp X11Frontmost::frontmost_application() {
  Connection* c = thread_connection();
  if (!c || c->lost()) return {};
  Window w = focused_client_window(*c, wayland_session_);
  if (w == None) return {};
  FrontmostApp app;
  auto cls = window_class(*c, w);
  if (cls) app.identifier = cls->klass;
  app.name = application_title(cls);
  app.pid = window_pid(*c, w);
  return app;
}

std::optional<std::string> X11Frontmost::front_tab_address(const FrontmostApp& app) {
  if (!app.identifier || !app.pid) return std::nullopt;
  auto family = browser_family_for_class(*app.identifier);
  if (!family) return std::nullopt;
  // Within the tick's bound, with room for the X round trips before it.
  bool no_tree = false;
  auto address = tab_address_(*app.pid, *family, kTabAddressBudget, &no_tree);
  const auto index = static_cast<size_t>(*family);
  if (no_tree && index < std::size(no_tree_said_) && !no_tree_said_[index]) {
    no_tree_said_[index] = true;
    const bool chromium = *family != BrowserFamily::firefox;
    const std::string name = app.name.value_or(chromium ? "Chromium" : "Firefox");
    // The remedy itself: an installed copy has no README to point to.
    diagf(
        "{0} publishes no accessibility tree: copies there are named by the application — turn accessibility on "
        "(gsettings set org.gnome.desktop.interface toolkit-accessibility true){1}, then restart {0}",
        name, chromium ? " and start it with --force-renderer-accessibility" : "");
  }
  return address;
}

std::unique_ptr<X11Desktop> open_x11_desktop(PasteCaptureReason* why, bool wayland_session) {
  if (!probe_server(why)) return nullptr;
  auto desktop = std::make_unique<X11Desktop>(wayland_session);
  Error no_thread;
  desktop->pasteboard = X11Pasteboard::start({}, wayland_session, &no_thread);
  if (!desktop->pasteboard && !no_thread.message.empty()) {
    *why = {"clipboard not watched", fmt::format("the clipboard's thread could not start: {}", no_thread),
            "relaunch Corvane"};
    return nullptr;
  }
  if (!desktop->pasteboard) {
    const char* display = std::getenv("DISPLAY");
    *why = {"clipboard not watched",
            fmt::format("the X server at {} would not report clipboard changes", display ? display : ""),
            "run Corvane on an X server with XFIXES and XInput 2.1, as Xorg has"};
    return nullptr;
  }
  return desktop;
}

}  // namespace corvane::x11
