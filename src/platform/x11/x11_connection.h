// Connections to the X server. Each connection belongs to the one thread
// that opened it. A server that goes away never ends the process by
// itself: the connection is marked lost, every adapter then answers as the
// stand-ins do, and the handler set with on_server_gone hears of it once.
#pragma once

#include "platform/paste_capture_help.h"

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::x11 {

class Connection {
 public:
  // Nullptr when the server cannot be reached, with Xlib's reason in *why
  // when given (the system's error text, as Xlib left it). The display name
  // comes from DISPLAY when empty.
  static std::unique_ptr<Connection> open(const std::string& display_name = "", std::string* why = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  // True once the server went away; nothing may be asked of it then.
  bool lost() const { return lost_.load(); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
  std::string atom_name(Atom a) const;
  // The server's XInput version is 2.1 or later. libXi reads the version
  // reply of its first query on a display even when the server went away
  // before it came (a null pointer); so a loss during that query abandons
  // the call at once, and the connection, never used again, answers false.
  // The extension's major opcode, which its events carry, goes to *opcode.
  bool has_xinput_2_1(int* opcode = nullptr);

 private:
  explicit Connection(Display* d) : display_(d) {}
  static void on_io_error(Display*, void* self);
  Display* display_;
  std::atomic<bool> lost_{false};
};

// Called once, on the thread whose connection found the server gone, with
// the server's display name. Set before the first connection opens.
void on_server_gone(std::function<void(const std::string& display)> handler);

// Whether a connection found its server gone (the handler above was told).
bool server_gone();

// The calling thread's own connection, opened on first use with DISPLAY;
// nullptr when none can be opened.
Connection* thread_connection();

// Whether the server behind DISPLAY offers what the adapters need: XFIXES
// and XInput 2.1 or later. Otherwise why not, naming the display.
bool probe_server(PasteCaptureReason* why);

// A window property. For format 8 `bytes` holds the data; for 32 `items`.
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;
  std::vector<unsigned long> items;
};
// Reads at most max_bytes of a property; none when it is missing or the
// window is gone.
std::optional<Property> get_property(Connection& c, Window w, Atom property, size_t max_bytes = 1 << 16);

// Latin-1 (the X STRING encoding) as UTF-8.
std::string latin1_to_utf8(std::string_view s);

}  // namespace corvane::x11
