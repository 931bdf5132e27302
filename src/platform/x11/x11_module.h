// The X11 desktop as a module of its own (corvane-x11.so), loaded only when
// DISPLAY is set, so that an agent without a display never maps libX11 and
// the libraries that come with it. Its one C entry point hands out the
// table below when asked with the interface version it was built with
// (else nullptr); the table and what it opens live as long as the process.
#pragma once

#include "platform/paste_capture_help.h"
#include "platform/x11/x11_desktop.h"

#include <functional>
#include <string>

namespace corvane::x11 {

// Raised whenever the table or a type it passes changes.
inline constexpr unsigned kModuleInterface = 1;
inline constexpr char kModuleFile[] = "corvane-x11.so";
inline constexpr char kModuleEntry[] = "corvane_x11_module";

struct ModuleApi {
  // on_server_gone, for the module's connections.
  void (*on_server_gone)(std::function<void(const std::string& display)> handler);
  // open_x11_desktop; the desktop is never destroyed.
  X11Desktop* (*open_desktop)(PasteCaptureReason* why, TabAddressLookup tab_address);
};

}  // namespace corvane::x11

extern "C" const corvane::x11::ModuleApi* corvane_x11_module(unsigned interface_version);
