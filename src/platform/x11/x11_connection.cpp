#include "platform/x11/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::x11 {

namespace {

// Xlib's default handlers print and end the process; a window that closes
// while it is being read is routine here.
int ignore_error(Display*, XErrorEvent*) { return 0; }
// Where an XOpenDisplay under way on this thread goes back to when its
// server goes away: the display has no exit handler of ours yet, and
// Xlib's own would end the process.
thread_local sigjmp_buf* t_opening = nullptr;

int quiet_io_error(Display*) {
  // Only C frames of Xlib lie between here and the jump's target.
  if (sigjmp_buf* back = std::exchange(t_opening, nullptr)) siglongjmp(*back, 1);
  return 0;
}

void init_xlib_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

std::atomic<bool> g_gone_told{false};

// Where a call that cannot take a lost server goes back to on this thread.
thread_local sigjmp_buf* t_abandon = nullptr;
std::function<void(const std::string&)>& gone_handler() {
  static auto* handler = new std::function<void(const std::string&)>;
  return *handler;
}

}  // namespace

void on_server_gone(std::function<void(const std::string& display)> handler) { gone_handler() = std::move(handler); }

bool server_gone() { return g_gone_told.load(); }

std::unique_ptr<Connection> Connection::open(const std::string& display_name, std::string* why) {
  init_xlib_once();
  sigjmp_buf here;
  if (sigsetjmp(here, 0) != 0) {
    // The connection was under way; what Xlib made of it so far stays behind.
    const char* env = std::getenv("DISPLAY");
    const std::string name = !display_name.empty() ? display_name : env ? env : "";
    if (!g_gone_told.exchange(true) && gone_handler()) gone_handler()(name);
    if (why) *why = "the X server went away while connecting";
    return nullptr;
  }
  errno = 0;
  t_opening = &here;
  Display* d = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  t_opening = nullptr;
  if (!d) {
    // Xlib gives no reason of its own; the failed call's errno is the one there is.
    if (why) *why = errno != 0 ? std::strerror(errno) : "Xlib gave no reason";
    return nullptr;
  }
  std::unique_ptr<Connection> c(new Connection(d));
  XSetIOErrorExitHandler(d, &Connection::on_io_error, c.get());
  return c;
}

void Connection::on_io_error(Display* d, void* self) {
  static_cast<Connection*>(self)->lost_ = true;
  if (!g_gone_told.exchange(true) && gone_handler()) gone_handler()(DisplayString(d));
  // Only C frames of Xlib and libXi lie between here and the jump's target.
  if (sigjmp_buf* back = std::exchange(t_abandon, nullptr)) siglongjmp(*back, 1);
}

bool Connection::has_xinput_2_1(int* opcode_out) {
  if (lost()) return false;
  int opcode = 0, event_base = 0, error_base = 0;
  if (!XQueryExtension(display_, "XInputExtension", &opcode, &event_base, &error_base)) return false;
  if (opcode_out) *opcode_out = opcode;
  int major = 2, minor = 1;
  sigjmp_buf here;
  if (sigsetjmp(here, 0) != 0) return false;
  t_abandon = &here;
  const Status st = XIQueryVersion(display_, &major, &minor);
  t_abandon = nullptr;
  return !lost() && st == Success && (major > 2 || (major == 2 && minor >= 1));
}

Connection::~Connection() {
  if (!lost_) {
    XCloseDisplay(display_);
    return;
  }
  // XCloseDisplay would speak to the server that is gone; the display's
  // memory is kept, reachable, for the rest of the process instead.
  static auto* lost_displays = new std::vector<Display*>;
  static std::mutex mu;
  std::lock_guard lock(mu);
  lost_displays->push_back(display_);
}

std::string Connection::atom_name(Atom a) const {
  if (a == None) return {};
  char* name = XGetAtomName(display_, a);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

Connection* thread_connection() {
  thread_local std::unique_ptr<Connection> conn;
  thread_local bool tried = false;
  if (!tried) {
    tried = true;
    conn = Connection::open();
  }
  return conn.get();
}

bool probe_server(PasteCaptureReason* why) {
  const char* env = std::getenv("DISPLAY");
  const std::string display = env ? env : "";
  std::string xlib_says;
  auto c = Connection::open("", &xlib_says);
  if (!c) {
    *why = {fmt::format("no X server at {}", display),
            fmt::format("no X server answers at DISPLAY={} ({})", display, xlib_says),
            "start Corvane from within your X11 session, or set DISPLAY to its server"};
    return false;
  }
  const std::string lacks_remedy = "run Corvane on an X server with XFIXES and XInput 2.1, as Xorg has";
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(c->display(), &event_base, &error_base)) {
    *why = {"X server lacks XFIXES", fmt::format("the X server at {} lacks XFIXES (clipboard changes)", display),
            lacks_remedy};
    return false;
  }
  if (!c->has_xinput_2_1()) {
    *why = {"X server lacks XInput 2.1", fmt::format("the X server at {} lacks XInput 2.1 (raw key events)", display),
            lacks_remedy};
    return false;
  }
  return true;
}

std::optional<Property> get_property(Connection& c, Window w, Atom property, size_t max_bytes) {
  if (c.lost() || w == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.display(), w, property, 0, static_cast<long>((max_bytes + 3) / 4), False, AnyPropertyType,
                         &type, &format, &count, &after, &data) != Success) {
    return std::nullopt;
  }
  if (type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = type;
  p.format = format;
  if (data) {
    if (format == 8) {
      p.bytes.assign(reinterpret_cast<const char*>(data), count);
    } else if (format == 32) {
      // Xlib hands 32-bit items as longs.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      p.items.assign(items, items + count);
    }
    XFree(data);
  }
  return p;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

}  // namespace corvane::x11
