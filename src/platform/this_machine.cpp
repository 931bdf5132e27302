#include "platform/this_machine.h"

#include "base/diag.h"
#include "platform/freedesktop/autostart_login_item.h"
#include "platform/freedesktop/desktop_notifier.h"
#include "platform/freedesktop/desktop_tray.h"
#include "platform/freedesktop/installed_icon.h"
#include "platform/freedesktop/session_bus.h"
#include "platform/linux/executable_path.h"
#include "platform/linux/inotify_watcher.h"
#include "platform/linux/termination_signals.h"
#include "platform/linux/xdg_open_launcher.h"
#include "platform/standin/standins.h"
#include "platform/wayland/wayland_pasteboard.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_paste_capture_help.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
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

// Before any thread starts: the signals, then what ends the session.
SessionEnd& session_end_watched() {
  static auto* end = new SessionEnd;
  end_session_on_termination_signals(*end);
  // An agent started on an X server ends with it, as X clients do.
  x11::on_server_gone([](const std::string& display) { end->end(fmt::format("the X server {} went away", display)); });
  return *end;
}

struct DesktopServices {
  Pasteboard& pasteboard;
  PasteAccess& paste_access;
  KeyEventTap& key_tap;
  Frontmost& frontmost;
  std::string display;
  PasteCaptureReason off;  // why paste capture cannot run, when it cannot
};

// On a Wayland session an X server sees only X11 windows, so paste capture
// is not claimed there.
DesktopServices choose_desktop_services() {
  static auto* empty_pasteboard = new EmptyPasteboard;
  static auto* no_access = new NoPasteAccess;
  static auto* no_tap = new UnavailableKeyTap;
  static auto* no_frontmost = new NoFrontmost;

  const char* env = std::getenv("DISPLAY");
  const std::string display = env ? env : "";
  PasteCaptureReason why{"observer not running", "the paste observer could not start", "relaunch Corvane"};
  x11::X11Desktop* x = nullptr;
  if (display.empty()) {
    why = x11::no_x11_session();
  } else {
    x = x11::open_x11_desktop(&why, is_wayland_session()).release();
  }
  if (is_wayland_session()) {
    why = {"Wayland session",
           "this is a Wayland session, where an X server sees only the keys and windows of X11 programs",
           "log in to an X11 (Xorg) session and start Corvane there"};
    // Copies as they happen: the compositor's own where it offers
    // data-control; else only those X11 programs make, through XWayland.
    std::string no_copies;
    Pasteboard* compositor = wayland::WaylandPasteboard::start(&no_copies).release();
    if (!compositor)
      diagf("{} — {}", no_copies, x ? "only copies made in X11 programs are seen" : "no copies are seen");
    if (x) return {compositor ? *compositor : *x->pasteboard, *no_access, *no_tap, x->frontmost, display, why};
    if (compositor) return {*compositor, *no_access, *no_tap, *no_frontmost, display, why};
  }
  if (!x) return {*empty_pasteboard, *no_access, *no_tap, *no_frontmost, display, why};
  return {*x->pasteboard, x->paste_access, x->key_tap, x->frontmost, display, why};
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
  SessionEnd& session_end = session_end_watched();
  DesktopServices desktop = choose_desktop_services();
  XdgOpenLauncher launcher;
  SessionBus session_bus;
  DesktopNotifier notifier{session_bus};
  DesktopTray tray{session_bus, tray_options(notifier)};
  AutostartLoginItem login_item;
  x11::X11PasteCaptureHelp paste_capture{desktop.display, desktop.off, notifier};
  Platform platform{.pasteboard = desktop.pasteboard,
                    .paste_access = desktop.paste_access,
                    .key_tap = desktop.key_tap,
                    .frontmost = desktop.frontmost,
                    .launcher = launcher,
                    .tray = tray,
                    .make_file_watcher = make_inotify_watcher,
                    .clock = system_clock(),
                    .executable_path = running_executable_path,
                    .notifier = notifier,
                    .login_item = login_item,
                    .paste_capture = paste_capture,
                    .session_end = session_end};
};

}  // namespace

Platform& this_machine_platform() {
  static MachineServices* services = new MachineServices;
  return services->platform;
}

}  // namespace corvane
