// The command `open` on a freedesktop desktop: xdg-open.
#pragma once

#include "platform/launcher.h"

#include <string>
#include <string_view>

namespace corvane {

// `program` (xdg-open, looked up on PATH) started with argv {program,
// target}, never through a shell, in a session of its own with standard
// input, output and error on /dev/null (so it neither reads the console
// tray's clicks nor writes non-diagnostic lines). A detached thread reaps
// it, so it leaves no zombie. Thread-safe.
class XdgOpenLauncher : public Launcher {
 public:
  explicit XdgOpenLauncher(std::string program = "xdg-open") : program_(std::move(program)) {}
  Status open(std::string_view target) override;

 private:
  std::string program_;
};

}  // namespace corvane
