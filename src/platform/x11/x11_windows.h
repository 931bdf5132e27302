// What the window manager and the clients say about windows: which client
// window has the focus, its title, its class and its process.
#pragma once

#include "platform/x11/x11_connection.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::x11 {

// _NET_ACTIVE_WINDOW when a window manager offers it; else the input
// focus walked up to the client window (the one with WM_STATE); else the
// window under the pointer. None when there is no such window.
// active_window_only: _NET_ACTIVE_WINDOW alone, as under XWayland, where
// it is None while a Wayland program has the focus and the input focus or
// the pointer would name an X11 window that is not in front.
Window focused_client_window(Connection& c, bool active_window_only = false);

// _NET_WM_NAME (UTF-8), else WM_NAME through the text-property
// conversion; always valid UTF-8.
std::optional<std::string> window_title(Connection& c, Window w);

struct WindowClass {
  std::string instance;
  std::string klass;
};
std::optional<WindowClass> window_class(Connection& c, Window w);

// _NET_WM_PID, else the X-Resource extension's id of the client's process.
std::optional<int32_t> window_pid(Connection& c, Window w);

// Whether w was made by the window manager's own X client (the one that
// made its _NET_SUPPORTING_WM_CHECK window), as X-Resource tells.
bool made_by_window_manager(Connection& c, Window w);

// The name users know the application by: its desktop entry's Name when
// one matches the class, else the class itself.
std::optional<std::string> application_title(const std::optional<WindowClass>& cls);

}  // namespace corvane::x11
