// The paste chord on X11: raw key presses of every master keyboard, heard
// on the root window (XInput 2.1), listen-only, judged by keysym as the
// applications judge them. A paste is Control with the key whose keysym is
// v in the keyboard's effective group — or, when that group has no Latin
// letters (ru), in the first group that has them, as GTK and Qt fall back —
// other modifiers not looked at (so Control+Shift+V is one); or Shift with
// Insert, without Control. The group and modifiers come from the server's
// XKB state notices, in order with the keys; the keyboard map is read again
// whenever it changes (setxkbmap).
#pragma once

#include "platform/key_tap.h"

#include <functional>
#include <vector>

namespace corvane::x11 {

// The chord's keys in one keyboard map.
class PasteChordKeys {
 public:
  PasteChordKeys() = default;
  // level_one(keycode, group) is the keysym at the first level of that key
  // in that group (group already brought into the key's range), 0 for none;
  // groups is the keyboard's number of groups (at most 4).
  PasteChordKeys(unsigned min_keycode, unsigned max_keycode, int groups,
                 const std::function<unsigned long(unsigned keycode, int group)>& level_one);
  // For a press of keycode while group is effective and mods are held.
  bool is_paste(unsigned keycode, int group, unsigned mods) const;
  // Whether any group has Latin letters (else Control+V is never a paste).
  bool has_latin_group() const { return has_latin_; }

 private:
  static constexpr int kMaxGroups = 4;
  std::vector<unsigned> v_keys_[kMaxGroups];        // keycodes giving v, by the group judged in
  int chord_group_[kMaxGroups] = {-1, -1, -1, -1};  // the group the chord is judged in, by effective group
  std::vector<unsigned> insert_keys_;
  bool has_latin_ = false;
};

class X11KeyTap : public KeyEventTap {
 public:
  // Runs on the calling thread with that thread's own connection; returns
  // tap_not_created when no raw key events can be had, run_loop_ended when
  // the server goes away.
  Outcome run(const std::function<void(const KeyDown&)>& on_key) override;
  std::string failure(Outcome outcome) const override;
};

}  // namespace corvane::x11
