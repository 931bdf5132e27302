#include "platform/x11/x11_key_tap.h"

#include "base/diag.h"
#include "platform/x11/x11_connection.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <poll.h>

#include <algorithm>
#include <atomic>

namespace corvane::x11 {

namespace {

bool contains(const std::vector<unsigned>& keys, unsigned k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

// The group a key shows for the effective group, by the key's own rule for
// groups beyond its range (wrap, clamp or redirect), as the server applies it.
int key_group(XkbDescPtr kb, unsigned keycode, int group) {
  const int n = XkbKeyNumGroups(kb, keycode);
  if (n <= 0) return -1;
  if (group < n) return group;
  const unsigned char info = XkbKeyGroupInfo(kb, keycode);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
      return n - 1;
    case XkbRedirectIntoRange: {
      const int to = XkbOutOfRangeGroupNumber(info);
      return to < n ? to : 0;
    }
    default:
      return group % n;
  }
}

// The current map's chord keys; none when the server will not give a map.
PasteChordKeys read_chord_keys(Display* d) {
  XkbDescPtr kb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!kb) return {};
  int groups = 1;
  for (int code = kb->min_key_code; code <= kb->max_key_code; ++code) {
    groups = std::max(groups, static_cast<int>(XkbKeyNumGroups(kb, code)));
  }
  PasteChordKeys keys(kb->min_key_code, kb->max_key_code, std::min(groups, XkbNumKbdGroups),
                      [&](unsigned code, int group) -> unsigned long {
                        const int g = key_group(kb, code, group);
                        if (g < 0 || XkbKeyGroupWidth(kb, code, g) < 1) return NoSymbol;
                        return XkbKeySymEntry(kb, code, 0, g);
                      });
  XkbFreeKeyboard(kb, 0, True);
  return keys;
}

std::atomic<bool> g_no_latin_said{false};

}  // namespace

PasteChordKeys::PasteChordKeys(unsigned min_keycode, unsigned max_keycode, int groups,
                               const std::function<unsigned long(unsigned, int)>& level_one) {
  groups = std::clamp(groups, 1, kMaxGroups);
  bool latin[kMaxGroups] = {};
  for (unsigned code = min_keycode; code <= max_keycode && code >= min_keycode; ++code) {
    for (int g = 0; g < groups; ++g) {
      const unsigned long sym = level_one(code, g);
      if (sym >= XK_a && sym <= XK_z) latin[g] = true;
      if (sym == XK_v) v_keys_[g].push_back(code);
      if (sym == XK_Insert && !contains(insert_keys_, code)) insert_keys_.push_back(code);
    }
  }
  int first_latin = -1;
  for (int g = 0; g < groups && first_latin < 0; ++g) {
    if (latin[g]) first_latin = g;
  }
  has_latin_ = first_latin >= 0;
  for (int g = 0; g < kMaxGroups; ++g) {
    chord_group_[g] = g < groups && latin[g] ? g : first_latin;
  }
}

bool PasteChordKeys::is_paste(unsigned keycode, int group, unsigned mods) const {
  const bool control = (mods & ControlMask) != 0;
  if (!control && (mods & ShiftMask) != 0 && contains(insert_keys_, keycode)) return true;
  if (!control || group < 0 || group >= kMaxGroups) return false;
  const int judged = chord_group_[group];
  return judged >= 0 && contains(v_keys_[judged], keycode);
}

std::string X11KeyTap::failure(Outcome outcome) const {
  return outcome == Outcome::source_not_created ? "the X server refused raw key events"
                                                : "the X server gives no raw key events (XInput 2.1 and XKB)";
}

KeyEventTap::Outcome X11KeyTap::run(const std::function<void(const KeyDown&)>& on_key) {
  Connection* c = thread_connection();
  // A server that went away meanwhile ended the session, which says so.
  if (!c) return server_gone() ? Outcome::run_loop_ended : Outcome::tap_not_created;
  if (c->lost()) return Outcome::run_loop_ended;
  Display* d = c->display();
  int opcode = 0;
  if (!c->has_xinput_2_1(&opcode)) {
    return c->lost() ? Outcome::run_loop_ended : Outcome::tap_not_created;
  }
  int xkb_opcode = 0, xkb_event = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &xkb_opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
    return c->lost() ? Outcome::run_loop_ended : Outcome::tap_not_created;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  if (XISelectEvents(d, c->root(), &mask, 1) != Success) {
    return c->lost() ? Outcome::run_loop_ended : Outcome::source_not_created;
  }
  // The group and modifiers as each key finds them, and the map's changes.
  XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                        XkbModifierStateMask | XkbGroupStateMask);
  XkbSelectEvents(d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                  XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
  XkbStateRec state{};
  XkbGetState(d, XkbUseCoreKbd, &state);
  int group = state.group;
  unsigned mods = state.mods;
  PasteChordKeys keys;
  bool map_changed = false;
  auto refresh = [&] {
    keys = read_chord_keys(d);
    map_changed = false;
    if (!keys.has_latin_group() && !g_no_latin_said.exchange(true)) {
      diag("paste chord: no keyboard group has Latin letters, so Control+V is not seen as a paste (Shift+Insert is)");
    }
  };
  refresh();

  // XNextEvent only for events already there: after the server went away
  // a blocking call would read from a connection that is no more.
  for (;;) {
    while (!c->lost() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == xkb_event) {
        const auto& xkb = reinterpret_cast<const XkbEvent&>(ev);
        if (xkb.any.xkb_type == XkbStateNotify) {
          group = xkb.state.group;
          mods = xkb.state.mods;
        } else {
          map_changed = true;  // read once the next key needs it
        }
        continue;
      }
      if (ev.type == MappingNotify) {
        map_changed = true;
        continue;
      }
      if (ev.type != GenericEvent || ev.xcookie.extension != opcode) continue;
      if (!XGetEventData(d, &ev.xcookie)) continue;
      const bool press = ev.xcookie.evtype == XI_RawKeyPress;
      const auto keycode = press ? static_cast<unsigned>(static_cast<const XIRawEvent*>(ev.xcookie.data)->detail) : 0u;
      XFreeEventData(d, &ev.xcookie);
      if (!press) continue;
      if (map_changed) refresh();
      on_key(KeyDown{keys.is_paste(keycode, group, mods)});
    }
    if (c->lost()) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
  return Outcome::run_loop_ended;
}

}  // namespace corvane::x11
