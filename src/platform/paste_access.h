// The Accessibility service: the process's trust and the focused
// application's and window's titles. Any thread.
#pragma once

#include <optional>
#include <string>

namespace corvane {

// What the system-wide element gave; absent values are reads that failed.
struct FocusReads {
  bool app_found = false;                   // the focused application was read
  std::optional<std::string> app_title;     // its title
  std::optional<std::string> window_title;  // its focused window's title
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether the process is trusted; with prompt, the system asks the user
  // (without waiting for the answer) when it is not.
  virtual bool is_process_trusted(bool prompt) = 0;
  virtual FocusReads read_focus() = 0;
};

}  // namespace corvane
