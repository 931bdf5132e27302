#include "platform/this_machine.h"

#include "platform/console_tray.h"
#include "platform/executable_path.h"
#include "platform/inotify_watcher.h"
#include "platform/osascript_frontmost.h"
#include "platform/standins.h"

namespace corvane {

namespace {

struct MachineServices {
  EmptyPasteboard pasteboard;
  UntrustedAccessibility accessibility;
  UnavailableKeyTap key_tap;
  PathOsascript osascript;
  OsascriptFrontmost frontmost{osascript};
  XdgOpenLauncher launcher;
  ConsoleTray tray;
  Platform platform{pasteboard, accessibility, key_tap, osascript, frontmost, launcher, tray,
                    make_inotify_watcher, system_clock(), running_executable_path};
};

}  // namespace

Platform& this_machine_platform() {
  static MachineServices* services = new MachineServices;
  return services->platform;
}

}  // namespace corvane
