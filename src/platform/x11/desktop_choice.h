// Which desktop services this machine has, chosen once at start: the X11
// adapters when DISPLAY names a server with XFIXES and XInput 2.1 or
// later, else the stand-ins. On a Wayland session an X server sees only
// X11 windows, so paste capture is not claimed there (one line says so).
#pragma once

#include "platform/accessibility.h"
#include "platform/frontmost.h"
#include "platform/key_tap.h"
#include "platform/osascript.h"
#include "platform/pasteboard.h"

#include <string_view>

namespace corvane {

struct DesktopServices {
  Pasteboard& pasteboard;
  Accessibility& accessibility;
  KeyEventTap& key_tap;
  Frontmost& frontmost;
};

// Whether the session is a Wayland one, from WAYLAND_DISPLAY and
// XDG_SESSION_TYPE.
bool is_wayland_session();

// Built once and never destroyed, so detached threads may use them until
// the process ends. Without X11 the frontmost application is asked
// through osascript.
DesktopServices choose_desktop_services(Osascript& osascript);

}  // namespace corvane
