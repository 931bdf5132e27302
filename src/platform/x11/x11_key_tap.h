// The paste chord on X11: raw key presses of every master keyboard, heard
// on the root window (XInput 2.1), listen-only. The chord is the V key
// position (its keycode, whatever the layout prints on it) with Control
// held in the keyboard state; other modifiers are not looked at.
#pragma once

#include "platform/key_tap.h"

namespace corvane::x11 {

// The chord test for one raw press.
KeyDown classify_raw_key(unsigned keycode, unsigned v_keycode, unsigned modifier_state);

class X11KeyTap : public KeyEventTap {
 public:
  // Runs on the calling thread with that thread's own connection; returns
  // tap_not_created when no raw key events can be had, run_loop_ended when
  // the server goes away.
  Outcome run(const std::function<void(const KeyDown&)>& on_key) override;
};

}  // namespace corvane::x11
