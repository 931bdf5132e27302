// Records what would have been opened; fails when told to.
#pragma once

#include "platform/launcher.h"

#include <string>
#include <vector>

namespace corvane::testing {

class FakeLauncher : public Launcher {
 public:
  Status open(std::string_view target) override {
    opened.emplace_back(target);
    if (fail) return Error("No such file or directory");
    return ok_status();
  }
  std::vector<std::string> opened;
  bool fail = false;
};

}  // namespace corvane::testing
