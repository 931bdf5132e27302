// Paste capture in words that are true on this system: why it is off and
// what brings it on, as start-up, the menu, the notification and "Fix…"
// say it. The platform that knows the reason gives them, so no user reads
// the words of another system.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// Why paste capture is off, as the platform found it.
struct PasteCaptureReason {
  std::string brief;   // a few words for the menu: "no X11 session"
  std::string detail;  // one line, naming what was found: "DISPLAY is unset"
  std::string remedy;  // what to do, as an instruction: "start Corvane in an X11 session"
};

struct PasteCaptureWords {
  std::vector<std::string> startup_off;  // start-up's notice while it is off, one diagnostic each
  std::string startup_on;                // start-up's line once the observer runs
  std::string menu_item;                 // the menu's warning item, whose action is "Fix…"
  std::string menu_hint;                 // the issue submenu's line while it is off
  std::string notice;                    // the notification about work seen while it is off
  std::string issue_blocked;             // the line of a refused issue
};

class PasteCaptureHelp {
 public:
  virtual ~PasteCaptureHelp() = default;
  // Fixed for the run; any thread.
  virtual const PasteCaptureWords& words() const = 0;
  // What "Fix…" does: shows why paste capture is off and what to do, or
  // opens the place where it is turned on. Main thread; returns at once.
  virtual void fix() = 0;
};

}  // namespace corvane
