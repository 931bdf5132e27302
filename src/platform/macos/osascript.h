// The command osascript with "-e" and one script, never through a shell.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace corvane {

// How one waited-for run ended.
struct ScriptRun {
  bool exited = true;  // false: ended by a signal
  int code = 0;        // exit code, or the signal number
  std::string output;  // standard output, raw bytes
};

class Osascript {
 public:
  virtual ~Osascript() = default;
  // Runs it with standard input empty, standard output captured and standard
  // error read and discarded; waits without a time limit. Fails only when it
  // cannot be started or waited for.
  virtual Result<ScriptRun> run(std::string_view script) = 0;
  // Starts it with the agent's own output and returns at once; never waited
  // for by the caller.
  virtual Status spawn(std::string_view script) = 0;
};

// The adapter: "osascript" looked up on PATH. Where there is none, every
// call fails with the system's error.
class PathOsascript : public Osascript {
 public:
  Result<ScriptRun> run(std::string_view script) override;
  Status spawn(std::string_view script) override;
};

}  // namespace corvane
