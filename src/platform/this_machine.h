// This machine's platform, chosen once at start in one place: the X11
// desktop's services when DISPLAY names a server with XFIXES and XInput 2.1
// or later (else the honest stand-ins: nothing copied, paste capture not
// granted, no observer, no frontmost application); the tray item and
// notifications on the session bus, with the console tray on standard
// input and output without a tray host; xdg-open for open, inotify, the XDG
// autostart login item and the system clocks. The session ends, and with
// it the agent's loop, on SIGTERM or SIGHUP and when the X server the agent
// was started on goes away; paste capture's words name what was found at
// start.
#pragma once

#include "platform/platform.h"

namespace corvane {

// Built on the first call, before any other thread starts (it blocks the
// termination signals for all of them), and never destroyed, so detached
// threads may use the services until the process ends.
Platform& this_machine_platform();

}  // namespace corvane
