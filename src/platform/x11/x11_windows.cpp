#include "platform/x11/x11_windows.h"

#include "base/text.h"
#include "platform/x11/desktop_entries.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

namespace corvane::x11 {

namespace {

bool has_wm_state(Connection& c, Window w) { return get_property(c, w, c.atom("WM_STATE"), 8).has_value(); }

Window parent_of(Connection& c, Window w) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(c.display(), w, &root, &parent, &children, &n)) return None;
  if (children) XFree(children);
  return parent;
}

// The client window inside a top-level frame: breadth first, the first
// window carrying WM_STATE.
Window client_below(Connection& c, Window top) {
  std::vector<Window> level = {top};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      if (has_wm_state(c, w)) return w;
      Window root = None, parent = None;
      Window* children = nullptr;
      unsigned n = 0;
      if (XQueryTree(c.display(), w, &root, &parent, &children, &n) && children) {
        next.insert(next.end(), children, children + n);
        XFree(children);
      }
    }
    level = std::move(next);
  }
  return None;
}

// From any window to its client: up to the first with WM_STATE; without a
// window manager nobody sets WM_STATE, and the top-level window is it.
Window client_of(Connection& c, Window w) {
  const Window root = c.root();
  Window top = None;
  for (Window cur = w; cur != None && cur != root; cur = parent_of(c, cur)) {
    if (has_wm_state(c, cur)) return cur;
    top = cur;
  }
  if (top == None) return None;
  if (Window inner = client_below(c, top)) return inner;
  return top;
}

// The X-Resource extension's id of one kind (a mask of
// XRES_CLIENT_ID_*_MASK) for the client that made w: its process, or its
// resource base.
std::optional<unsigned long> client_id(Connection& c, Window w, unsigned kind) {
  if (c.lost()) return std::nullopt;
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(c.display(), &event_base, &error_base)) return std::nullopt;
  XResClientIdSpec wanted{w, kind};
  long count = 0;
  XResClientIdValue* values = nullptr;
  std::optional<unsigned long> id;
  if (XResQueryClientIds(c.display(), 1, &wanted, &count, &values) == Success) {
    for (long i = 0; i < count; ++i) {
      const XResClientIdType type = XResGetClientIdType(&values[i]);
      if (type == XRES_CLIENT_ID_PID && kind == XRES_CLIENT_ID_PID_MASK) {
        if (pid_t p = XResGetClientPid(&values[i]); p > 0) id = static_cast<unsigned long>(p);
      } else if (type == XRES_CLIENT_ID_XID && kind == XRES_CLIENT_ID_XID_MASK) {
        id = values[i].spec.client;
      }
    }
    XResClientIdsDestroy(count, values);
  }
  return id;
}

Window pointer_window(Connection& c) {
  Window root = None, child = None;
  int rx, ry, wx, wy;
  unsigned mask;
  if (!XQueryPointer(c.display(), c.root(), &root, &child, &rx, &ry, &wx, &wy, &mask)) return None;
  return child;
}

}  // namespace

Window focused_client_window(Connection& c, bool active_window_only) {
  if (c.lost()) return None;
  if (auto active = get_property(c, c.root(), c.atom("_NET_ACTIVE_WINDOW"), 4);
      active && active->format == 32 && !active->items.empty() && active->items[0] != None) {
    return static_cast<Window>(active->items[0]);
  }
  if (active_window_only) return None;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(c.display(), &focus, &revert);
  if (focus != None && focus != PointerRoot && focus != c.root()) {
    if (Window w = client_of(c, focus)) return w;
  }
  if (Window under = pointer_window(c)) return client_of(c, under);
  return None;
}

std::optional<std::string> window_title(Connection& c, Window w) {
  if (auto net = get_property(c, w, c.atom("_NET_WM_NAME"));
      net && net->format == 8 && net->type == c.atom("UTF8_STRING")) {
    return utf8_lossy(net->bytes);
  }
  auto name = get_property(c, w, XA_WM_NAME);
  if (!name || name->format != 8) return std::nullopt;
  if (name->type == XA_STRING) return latin1_to_utf8(name->bytes);
  if (name->type == c.atom("UTF8_STRING")) return utf8_lossy(name->bytes);
  // COMPOUND_TEXT and the like: Xlib's conversion.
  XTextProperty prop;
  prop.value = reinterpret_cast<unsigned char*>(name->bytes.data());
  prop.encoding = name->type;
  prop.format = 8;
  prop.nitems = name->bytes.size();
  char** list = nullptr;
  int count = 0;
  std::optional<std::string> out;
  if (Xutf8TextPropertyToTextList(c.display(), &prop, &list, &count) >= Success && list) {
    std::string joined;
    for (int i = 0; i < count; ++i) joined += list[i];
    out = utf8_lossy(joined);
    XFreeStringList(list);
  }
  return out;
}

std::optional<WindowClass> window_class(Connection& c, Window w) {
  auto p = get_property(c, w, XA_WM_CLASS, 1024);
  if (!p || p->format != 8 || p->bytes.empty()) return std::nullopt;
  std::string_view all = p->bytes;
  size_t nul = all.find('\0');
  WindowClass cls;
  cls.instance = latin1_to_utf8(all.substr(0, nul));
  if (nul != std::string_view::npos) {
    std::string_view rest = all.substr(nul + 1);
    cls.klass = latin1_to_utf8(rest.substr(0, rest.find('\0')));
  }
  if (cls.klass.empty()) return std::nullopt;
  return cls;
}

std::optional<int32_t> window_pid(Connection& c, Window w) {
  if (auto p = get_property(c, w, c.atom("_NET_WM_PID"), 4); p && p->format == 32 && !p->items.empty()) {
    return static_cast<int32_t>(p->items[0]);
  }
  if (auto pid = client_id(c, w, XRES_CLIENT_ID_PID_MASK)) return static_cast<int32_t>(*pid);
  return std::nullopt;
}

bool made_by_window_manager(Connection& c, Window w) {
  auto check = get_property(c, c.root(), c.atom("_NET_SUPPORTING_WM_CHECK"), 4);
  if (!check || check->format != 32 || check->items.empty() || check->items[0] == None) return false;
  auto manager = client_id(c, static_cast<Window>(check->items[0]), XRES_CLIENT_ID_XID_MASK);
  return manager && manager == client_id(c, w, XRES_CLIENT_ID_XID_MASK);
}

std::optional<std::string> application_title(const std::optional<WindowClass>& cls) {
  if (!cls) return std::nullopt;
  if (auto name = desktop_entry_name(cls->klass, cls->instance)) return name;
  return cls->klass;
}

}  // namespace corvane::x11
