#include "platform/this_machine.h"

#include "base/diag.h"
#include "platform/freedesktop/autostart_login_item.h"
#include "platform/freedesktop/desktop_notifier.h"
#include "platform/freedesktop/desktop_tray.h"
#include "platform/freedesktop/installed_icon.h"
#include "platform/freedesktop/session_bus.h"
#include "platform/linux/executable_path.h"
#include "platform/linux/inotify_watcher.h"
#include "platform/linux/xdg_open_launcher.h"
#include "platform/standin/standins.h"
#include "platform/x11/x11_desktop.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace corvane {

namespace {

// From WAYLAND_DISPLAY and XDG_SESSION_TYPE.
bool is_wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (type && std::string_view(type) == "wayland");
}

struct DesktopServices {
  Pasteboard& pasteboard;
  Accessibility& accessibility;
  KeyEventTap& key_tap;
  Frontmost& frontmost;
};

// On a Wayland session an X server sees only X11 windows, so paste capture
// is not claimed there (one line says so).
DesktopServices choose_desktop_services() {
  static auto* empty_pasteboard = new EmptyPasteboard;
  static auto* untrusted = new UntrustedAccessibility;
  static auto* no_tap = new UnavailableKeyTap;
  static auto* no_frontmost = new NoFrontmost;

  const bool wayland = is_wayland_session();
  if (wayland) diag("Wayland session: an X server sees only X11 windows, so paste capture stays off");
  std::string why;
  const char* display = std::getenv("DISPLAY");
  x11::X11Desktop* x = display && *display ? x11::open_x11_desktop(&why).release() : nullptr;
  if (!x) return {*empty_pasteboard, *untrusted, *no_tap, *no_frontmost};
  if (wayland) return {*x->pasteboard, *untrusted, *no_tap, x->frontmost};
  return {*x->pasteboard, x->accessibility, x->key_tap, x->frontmost};
}

// Standard input and output for the console; the notifier for the word
// that no tray host came; the installed copy's icon name.
DesktopTrayOptions tray_options(DesktopNotifier& notifier) {
  DesktopTrayOptions options;
  options.notifier = &notifier;
  options.installed_icon = find_installed_icon(running_executable_path());
  return options;
}

struct MachineServices {
  DesktopServices desktop = choose_desktop_services();
  XdgOpenLauncher launcher;
  SessionBus session_bus;
  DesktopNotifier notifier{session_bus};
  DesktopTray tray{session_bus, tray_options(notifier)};
  AutostartLoginItem login_item;
  Platform platform{.pasteboard = desktop.pasteboard,
                    .accessibility = desktop.accessibility,
                    .key_tap = desktop.key_tap,
                    .frontmost = desktop.frontmost,
                    .launcher = launcher,
                    .tray = tray,
                    .make_file_watcher = make_inotify_watcher,
                    .clock = system_clock(),
                    .executable_path = running_executable_path,
                    .notifier = notifier,
                    .login_item = login_item};
};

}  // namespace

Platform& this_machine_platform() {
  static MachineServices* services = new MachineServices;
  return services->platform;
}

}  // namespace corvane
