// A listen-only tap on key-down events, run on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvane {

// One key-down as the paste chord sees it. The adapter knows its system's
// chord: Command with the V key position on a Mac; on X11 what the
// applications take for a paste (the platform's X11 adapter says how).
struct KeyDown {
  bool paste_chord = false;
};

class KeyEventTap {
 public:
  enum class Outcome { run_loop_ended, tap_not_created, source_not_created };
  virtual ~KeyEventTap() = default;
  // Installs the tap and runs this thread's run loop, calling on_key for
  // every key-down; the events pass on unchanged. Returns when the run loop
  // ends or the tap cannot be installed.
  virtual Outcome run(const std::function<void(const KeyDown&)>& on_key) = 0;
  // Why the tap could not be installed (tap_not_created or
  // source_not_created), in this system's words.
  virtual std::string failure(Outcome outcome) const = 0;
};

}  // namespace corvane
