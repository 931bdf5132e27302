#include "platform/x11/desktop_choice.h"

#include "platform/diag.h"
#include "platform/osascript_frontmost.h"
#include "platform/standins.h"
#include "platform/x11/x11_desktop.h"

#include <cstdlib>
#include <string>

namespace corvane {

bool is_wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (type && std::string_view(type) == "wayland");
}

DesktopServices choose_desktop_services(Osascript& osascript) {
  static auto* empty_pasteboard = new EmptyPasteboard;
  static auto* untrusted = new UntrustedAccessibility;
  static auto* no_tap = new UnavailableKeyTap;
  static auto* osascript_frontmost = new OsascriptFrontmost(osascript);

  const bool wayland = is_wayland_session();
  if (wayland) diag("Wayland session: an X server sees only X11 windows, so paste capture stays off");
  std::string why;
  const char* display = std::getenv("DISPLAY");
  x11::X11Desktop* x = display && *display ? x11::open_x11_desktop(&why).release() : nullptr;
  if (!x) return {*empty_pasteboard, *untrusted, *no_tap, *osascript_frontmost};
  if (wayland) return {*x->pasteboard, *untrusted, *no_tap, x->frontmost};
  return {*x->pasteboard, x->accessibility, x->key_tap, x->frontmost};
}

}  // namespace corvane
