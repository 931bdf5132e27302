// The command `open`: hands a URL or a path to the desktop's opener.
#pragma once

#include "receipts/error.h"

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

// This machine's adapter: `program` (xdg-open, looked up on PATH) started
// with argv {program, target}, never through a shell, in a session of its
// own with standard input, output and error on /dev/null (so it neither
// reads the console tray's clicks nor writes non-diagnostic lines). A
// detached thread reaps it, so it leaves no zombie. Thread-safe.
class XdgOpenLauncher : public Launcher {
 public:
  explicit XdgOpenLauncher(std::string program = "xdg-open") : program_(std::move(program)) {}
  Status open(std::string_view target) override;

 private:
  std::string program_;
};

}  // namespace corvane
