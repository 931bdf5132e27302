// A listen-only tap on key-down events, run on the calling thread.
#pragma once

#include <cstdint>
#include <functional>

namespace corvane {

// One key-down as the paste chord sees it. The adapter knows where the V
// key sits and which modifier pastes on its system (Command on a Mac,
// Control on X11); other modifiers are not reported.
struct KeyDown {
  bool v_position = false;      // the V key position, whatever the layout prints on it
  bool paste_modifier = false;  // the system's paste modifier is held
};

class KeyEventTap {
 public:
  enum class Outcome { run_loop_ended, tap_not_created, source_not_created };
  virtual ~KeyEventTap() = default;
  // Installs the tap and runs this thread's run loop, calling on_key for
  // every key-down; the events pass on unchanged. Returns when the run loop
  // ends or the tap cannot be installed.
  virtual Outcome run(const std::function<void(const KeyDown&)>& on_key) = 0;
};

}  // namespace corvane
