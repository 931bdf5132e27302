#include "platform/this_machine.h"

#include "base/diag.h"
#include "base/module_loader.h"
#include "platform/atspi/atspi_module.h"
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
#include "platform/x11/x11_module.h"
#include "platform/x11/x11_paste_capture_help.h"

#include <fmt/format.h>

#include <chrono>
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

// Before any thread starts: the signals.
SessionEnd& session_end_watched() {
  static auto* end = new SessionEnd;
  end_session_on_termination_signals(*end);
  return *end;
}

// The front tab's address through the AT-SPI module, loaded on the first
// call, its loading counted in the budget. Without the module there is
// none, said once.
std::optional<std::string> front_tab_address(int32_t pid, BrowserFamily family, std::chrono::milliseconds budget,
                                             bool* no_tree) {
  const auto started = std::chrono::steady_clock::now();
  static const atspi::ModuleApi* api = [] {
    auto loaded =
        load_module<atspi::ModuleApi>(module_dir(), atspi::kModuleFile, atspi::kModuleEntry, atspi::kModuleInterface);
    if (loaded) return *loaded;
    diagf("the AT-SPI module could not be loaded ({}): copies in a browser are named by the application",
          loaded.error());
    return static_cast<const atspi::ModuleApi*>(nullptr);
  }();
  if (no_tree) *no_tree = false;
  if (!api) return std::nullopt;
  budget -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return api->front_tab_address(pid, family, budget, no_tree);
}

// The X11 module, or none with the reason. An agent started on an X server
// ends with it, as X clients do.
const x11::ModuleApi* x11_module(SessionEnd& end, PasteCaptureReason* why) {
  auto loaded = load_module<x11::ModuleApi>(module_dir(), x11::kModuleFile, x11::kModuleEntry, x11::kModuleInterface);
  if (!loaded) {
    *why = {"X11 module missing", fmt::format("the X11 desktop module could not be loaded ({})", loaded.error()),
            "reinstall Corvane"};
    return nullptr;
  }
  (*loaded)->on_server_gone(
      [&end](const std::string& display) { end.end(fmt::format("the X server {} went away", display)); });
  return *loaded;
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
// is not claimed there. A display's libraries are loaded only when DISPLAY
// is set; without the X11 module the agent runs as without a display.
DesktopServices choose_desktop_services(SessionEnd& end) {
  static auto* empty_pasteboard = new EmptyPasteboard;
  static auto* no_access = new NoPasteAccess;
  static auto* no_tap = new UnavailableKeyTap;
  static auto* no_frontmost = new NoFrontmost;

  const char* env = std::getenv("DISPLAY");
  const std::string display = env ? env : "";
  PasteCaptureReason why{"observer not running", "the paste observer could not start", "relaunch Corvane"};
  x11::X11Desktop* x = nullptr;
  if (display.empty()) {
    why = {"no X11 session", "DISPLAY is unset, so there is no X11 session",
           "start Corvane from an X11 desktop session"};
  } else if (const x11::ModuleApi* module = x11_module(end, &why)) {
    x = module->open_desktop(&why, front_tab_address);
  } else {
    // Out of reach without its module, Wayland or not.
    return {*empty_pasteboard, *no_access, *no_tap, *no_frontmost, display, why};
  }
  if (is_wayland_session()) {
    why = {"Wayland session",
           "this is a Wayland session, where an X server sees only the keys and windows of X11 programs",
           "log in to an X11 (Xorg) session and start Corvane there"};
    if (x) return {*x->pasteboard, *no_access, *no_tap, x->frontmost, display, why};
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
  DesktopServices desktop = choose_desktop_services(session_end);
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
