// The AT-SPI reader as a module of its own (corvane-atspi.so), loaded on
// the first front-tab query of a known browser, so that GLib, GObject,
// libatspi and libdbus are mapped only from then on. Its one C entry point
// hands out the table below when asked with the interface version it was
// built with (else nullptr).
#pragma once

#include "platform/atspi/browser_address.h"

namespace corvane::atspi {

// Raised whenever the table or a type it passes changes.
inline constexpr unsigned kModuleInterface = 1;
inline constexpr char kModuleFile[] = "corvane-atspi.so";
inline constexpr char kModuleEntry[] = "corvane_atspi_module";

struct ModuleApi {
  decltype(&browser_front_tab_address) front_tab_address;
};

}  // namespace corvane::atspi

extern "C" const corvane::atspi::ModuleApi* corvane_atspi_module(unsigned interface_version);
