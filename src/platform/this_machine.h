// The adapters of this machine: the tray item and notifications on the
// session bus (the console tray on standard input and output without a tray
// host), xdg-open for open, osascript by name from PATH, inotify, the
// system clocks, and the X11 desktop's services when there is one (else
// honest stand-ins: nothing copied, not trusted, no observer).
#pragma once

#include "platform/platform.h"

namespace corvane {

// Built on first use and never destroyed, so detached threads may keep
// using it until the process ends.
Platform& this_machine_platform();

}  // namespace corvane
