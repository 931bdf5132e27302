#include "platform/this_machine.h"

#include "platform/executable_path.h"
#include "platform/freedesktop/desktop_notifier.h"
#include "platform/freedesktop/desktop_tray.h"
#include "platform/inotify_watcher.h"
#include "platform/x11/desktop_choice.h"

namespace corvane {

namespace {

struct MachineServices {
  PathOsascript osascript;
  DesktopServices desktop = choose_desktop_services(osascript);
  XdgOpenLauncher launcher;
  SessionBus session_bus;
  DesktopTray tray{session_bus};
  DesktopNotifier notifier{session_bus};
  Platform platform{desktop.pasteboard, desktop.accessibility, desktop.key_tap, osascript, desktop.frontmost,
                    launcher,           tray,  make_inotify_watcher, system_clock(), running_executable_path,
                    notifier};
};

}  // namespace

Platform& this_machine_platform() {
  static MachineServices* services = new MachineServices;
  return services->platform;
}

}  // namespace corvane
