// One Command-V seen by the paste observer.
#pragma once

#include "base/datetime.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct PasteObservation {
  std::string app;                          // "(unknown)" when unreadable
  std::optional<std::string> window_title;  // absent when unreadable or empty
  UtcTime observed_at;
  uint32_t length = 0;  // UTF-16 code units on the pasteboard
  friend bool operator==(const PasteObservation&, const PasteObservation&) = default;
};

}  // namespace corvane
