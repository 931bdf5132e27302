// The command `open`: hands a URL or a path to the desktop's opener.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace corvane {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the opener with target as its only argument and returns at once;
  // the caller never waits for it. Fails only when it cannot be started.
  virtual Status open(std::string_view target) = 0;
};

}  // namespace corvane
