// Says a run of one failure once. The first failure of a run prints its
// line; repeats of the same text are counted in silence; when the run ends
// (the operation works again) or turns into another failure, one more line
// says how often it came. So a write retried every tick, a watcher that
// flaps or a service that stays away never floods the terminal, and the
// count is not lost. One thread (or the caller's lock).
#pragma once

#include "base/diag.h"
#include "base/error.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

class FailureNote {
 public:
  // Prints "[corvane-agent] {what}: {text}" unless the run going on has
  // this text; another text first closes that run.
  void failed(std::string_view what, std::string text) {
    if (count_ > 0 && what == what_ && text == text_) {
      ++count_;
      return;
    }
    close("");
    what_ = what;
    text_ = std::move(text);
    count_ = 1;
    diagf("{}: {}", what_, text_);
  }
  // The error's message only, as the agent's lines that end in an error say it.
  void failed(std::string_view what, const Error& error) { failed(what, fmt::format("{}", error)); }
  // Ends the run, saying how often it came when that was more than once.
  void succeeded() { close(", then it worked again"); }
  bool failing() const { return count_ > 0; }

 private:
  void close(std::string_view ending) {
    if (count_ > 1) diagf("{}: {} — {} times in a row{}", what_, text_, count_, ending);
    count_ = 0;
  }

  std::string what_;
  std::string text_;
  uint64_t count_ = 0;
};

}  // namespace corvane
