#include "platform/x11/x11_connection.h"

#include "base/diag.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <mutex>

namespace corvane::x11 {

namespace {

// Xlib's default handlers print and end the process; a window that closes
// while it is being read is routine here.
int ignore_error(Display*, XErrorEvent*) { return 0; }
int quiet_io_error(Display*) { return 0; }

void init_xlib_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

std::atomic<bool> g_gone_said{false};

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& display_name) {
  init_xlib_once();
  Display* d = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!d) return nullptr;
  std::unique_ptr<Connection> c(new Connection(d));
  XSetIOErrorExitHandler(d, &Connection::on_io_error, c.get());
  return c;
}

void Connection::on_io_error(Display*, void* self) {
  static_cast<Connection*>(self)->lost_ = true;
  if (!g_gone_said.exchange(true)) {
    diag("X server went away — copies, pastes and windows are no longer seen");
  }
}

Connection::~Connection() {
  if (!lost_) XCloseDisplay(display_);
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

bool probe_server(std::string* why) {
  auto c = Connection::open();
  if (!c) {
    *why = "no X server at DISPLAY";
    return false;
  }
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(c->display(), &event_base, &error_base)) {
    *why = "the X server has no XFIXES";
    return false;
  }
  int opcode = 0;
  int major = 2, minor = 1;
  if (!XQueryExtension(c->display(), "XInputExtension", &opcode, &event_base, &error_base) ||
      XIQueryVersion(c->display(), &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    *why = "the X server has no XInput 2.1";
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
  if (XGetWindowProperty(c.display(), w, property, 0, static_cast<long>((max_bytes + 3) / 4), False,
                         AnyPropertyType, &type, &format, &count, &after, &data) != Success) {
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
