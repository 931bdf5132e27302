// Paste capture's access to the desktop: whether the agent may observe
// pastes (on X11 whenever the server gives raw key events, with nothing to
// grant; on a Mac the Accessibility permission), and the focused
// application's and window's titles a paste lands in. Any thread.
#pragma once

#include <optional>
#include <string>

namespace corvane {

// What the focus read gave; absent values are reads that failed.
struct FocusReads {
  bool app_found = false;                   // the focused application was read
  std::optional<std::string> app_title;     // its title
  std::optional<std::string> window_title;  // its focused window's title
};

class PasteAccess {
 public:
  virtual ~PasteAccess() = default;
  // Whether paste capture may run; with prompt, a system that grants it
  // asks the user (without waiting for the answer) when it is not granted.
  virtual bool is_granted(bool prompt) = 0;
  virtual FocusReads read_focus() = 0;
};

}  // namespace corvane
