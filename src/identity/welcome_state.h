// What the onboarding server and its relay threads share: one record under
// one mutex, held only for a read or a short update.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

struct WelcomeState {
  std::mutex mu;
  std::optional<std::string> subject;           // "{name} ({organization})" of a page enrollment
  std::optional<std::string> enrollment_error;  // the last page enrollment's failure
  bool enrollment_started = false;              // started and not failed
};

using SharedWelcomeState = std::shared_ptr<WelcomeState>;

}  // namespace corvane
