// The address shown in a browser's front tab, read from its accessibility
// tree over AT-SPI2: the accessible application whose process is the
// window's, its frame in the active state, the visible web document in that
// frame (one Collection match), and that document's address attribute.
//
// Every call to the accessibility bus and to the browser is bounded so the
// whole query stays within its budget, also when the browser hangs. The
// bus connection is made on first use and kept; when no bus answers, the
// next call tries again. libatspi keeps process-wide state that cannot be
// rebuilt once its bus has gone away, so after that every call returns
// nullopt at once until the process restarts.
//
// Thread: one thread only, the caller's (main). Nothing here runs a GLib
// main loop; the default GLib main context must not be run by another
// thread (libatspi attaches its connections to it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

enum class BrowserFamily { chromium, firefox };

// The address of the visible web document in the active frame of the
// accessible application with process id pid; nullopt when there is none
// or the AT-SPI bus does not answer within budget. *no_tree (when given)
// is set when the bus answered in time but the browser publishes no tree
// there (no application for pid, or no web document in it). Thread: the
// caller's (main).
std::optional<std::string> browser_front_tab_address(int32_t pid, BrowserFamily family,
                                                     std::chrono::milliseconds budget, bool* no_tree = nullptr);

}  // namespace corvane
