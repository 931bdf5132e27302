#include "platform/x11/x11_key_tap.h"

#include "platform/x11/x11_connection.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace corvane::x11 {

namespace {

// The keycode at the V position of the ANSI layout: XKB names it AB04.
unsigned v_position_keycode(Display* d) {
  unsigned found = 0;
  if (XkbDescPtr kb = XkbGetMap(d, 0, XkbUseCoreKbd)) {
    if (XkbGetNames(d, XkbKeyNamesMask, kb) == Success && kb->names && kb->names->keys) {
      for (int code = kb->min_key_code; code <= kb->max_key_code; ++code) {
        if (std::strncmp(kb->names->keys[code].name, "AB04", XkbKeyNameLength) == 0) {
          found = static_cast<unsigned>(code);
          break;
        }
      }
    }
    XkbFreeKeyboard(kb, 0, True);
  }
  if (found == 0) found = XKeysymToKeycode(d, XK_v);
  return found;
}

// The keycodes that give Control.
std::vector<unsigned> control_keycodes(Display* d) {
  std::vector<unsigned> codes;
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      KeyCode k = map->modifiermap[ControlMapIndex * map->max_keypermod + i];
      if (k != 0) codes.push_back(k);
    }
    XFreeModifiermap(map);
  }
  return codes;
}

}  // namespace

KeyDown classify_raw_key(unsigned keycode, unsigned v_keycode, unsigned modifier_state) {
  return KeyDown{keycode == v_keycode && v_keycode != 0, (modifier_state & ControlMask) != 0};
}

KeyEventTap::Outcome X11KeyTap::run(const std::function<void(const KeyDown&)>& on_key) {
  Connection* c = thread_connection();
  if (!c || c->lost()) return Outcome::tap_not_created;
  Display* d = c->display();
  int opcode = 0, event_base = 0, error_base = 0;
  int major = 2, minor = 1;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event_base, &error_base) ||
      XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    return Outcome::tap_not_created;
  }
  int xkb_opcode = 0, xkb_event = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &xkb_opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
    return Outcome::tap_not_created;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  if (XISelectEvents(d, c->root(), &mask, 1) != Success) return Outcome::source_not_created;
  const unsigned v_keycode = v_position_keycode(d);
  const std::vector<unsigned> controls = control_keycodes(d);
  // Control keys seen going down and not yet up. Asking the keyboard state
  // alone is not enough: a quick chord has often been released by the time
  // the server answers.
  std::vector<unsigned> held;
  XFlush(d);

  // XNextEvent only for events already there: after the server went away
  // a blocking call would read from a connection that is no more.
  for (;;) {
    while (!c->lost() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != GenericEvent || ev.xcookie.extension != opcode) continue;
      if (!XGetEventData(d, &ev.xcookie)) continue;
      const int type = ev.xcookie.evtype;
      const bool raw = type == XI_RawKeyPress || type == XI_RawKeyRelease;
      const auto keycode = raw ? static_cast<unsigned>(static_cast<const XIRawEvent*>(ev.xcookie.data)->detail) : 0u;
      XFreeEventData(d, &ev.xcookie);
      if (!raw) continue;
      const bool is_control = std::find(controls.begin(), controls.end(), keycode) != controls.end();
      if (type == XI_RawKeyRelease) {
        if (is_control) std::erase(held, keycode);
        continue;
      }
      if (is_control && std::find(held.begin(), held.end(), keycode) == held.end()) held.push_back(keycode);
      unsigned mods = held.empty() ? 0u : static_cast<unsigned>(ControlMask);
      if (keycode == v_keycode && mods == 0) {
        XkbStateRec state{};
        if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) mods = state.mods;
      }
      on_key(classify_raw_key(keycode, v_keycode, mods));
    }
    if (c->lost()) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
  return Outcome::run_loop_ended;
}

}  // namespace corvane::x11
