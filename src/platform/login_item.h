// Start at login: an entry the desktop reads at the next login to start
// the agent. The agent only writes or removes it. Main thread.
#pragma once

#include "base/error.h"

#include <filesystem>

namespace corvane {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool is_installed() = 0;
  // Writes the entry that starts exe. The error names what failed.
  virtual Status install(const std::filesystem::path& exe) = 0;
  // Removes the entry; a missing one is no failure.
  virtual Status remove() = 0;
};

}  // namespace corvane
