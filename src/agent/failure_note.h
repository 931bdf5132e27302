// Says a failing write once: the first failure after a success (or since
// the start) prints one line; repeats stay silent until the write works
// again, so a write retried every tick never floods the terminal.
#pragma once

#include "base/diag.h"
#include "base/error.h"

#include <string_view>

namespace corvane {

class FailureNote {
 public:
  // Prints "[corvane-agent] {what}: {error}" unless this run of failures
  // was said already.
  void failed(std::string_view what, const Error& error) {
    if (said_) return;
    said_ = true;
    diagf("{}: {}", what, error);
  }
  void succeeded() { said_ = false; }
  bool failing() const { return said_; }

 private:
  bool said_ = false;
};

}  // namespace corvane
