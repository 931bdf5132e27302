// The X11 desktop's services for the platform bundle: the CLIPBOARD
// pasteboard, paste access and focus reads, the paste-chord tap and the
// frontmost application.
#pragma once

#include "platform/atspi/browser_address.h"
#include "platform/frontmost.h"
#include "platform/paste_access.h"
#include "platform/paste_capture_help.h"
#include "platform/x11/x11_key_tap.h"
#include "platform/x11/x11_pasteboard.h"

#include <memory>
#include <string>

namespace corvane::x11 {

// Granted whenever raw key events are there (X11 has no permission gate);
// the focus is that of the focused client window. Each calling thread
// reads through its own connection.
class X11PasteAccess : public PasteAccess {
 public:
  bool is_granted(bool prompt) override;
  FocusReads read_focus() override;
};

// The active window's class as the identifier, its application title as
// the name, its process id; a known browser's front tab over AT-SPI, within
// 200 ms. A browser that publishes no accessibility tree is said once per
// run and family, with how to turn it on. In a Wayland session only the
// window manager's active window counts: none while a Wayland program has
// the focus.
class X11Frontmost : public Frontmost {
 public:
  // Reads a browser's front tab address (tests give their own).
  using TabAddressLookup = decltype(&browser_front_tab_address);
  explicit X11Frontmost(bool wayland_session = false, TabAddressLookup tab_address = browser_front_tab_address)
      : wayland_session_(wayland_session), tab_address_(tab_address) {}
  FrontmostApp frontmost_application() override;
  std::optional<std::string> front_tab_address(const FrontmostApp& app) override;

 private:
  bool wayland_session_;
  TabAddressLookup tab_address_;
  bool no_tree_said_[2] = {false, false};  // by BrowserFamily
};

struct X11Desktop {
  explicit X11Desktop(bool wayland_session) : frontmost(wayland_session) {}
  std::unique_ptr<X11Pasteboard> pasteboard;
  X11PasteAccess paste_access;
  X11KeyTap key_tap;
  X11Frontmost frontmost;
};

// When DISPLAY names a reachable server with XFIXES and XInput 2.1 or
// later; otherwise none, with the reason. wayland_session: the server is
// the compositor's XWayland, which sees X11 programs only.
std::unique_ptr<X11Desktop> open_x11_desktop(PasteCaptureReason* why, bool wayland_session);

}  // namespace corvane::x11
