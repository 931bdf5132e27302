#include "platform/session_end.h"

namespace corvane {

void SessionEnd::end(std::string reason) {
  std::lock_guard lock(mu_);
  if (ended_.load()) return;
  reason_ = std::move(reason);
  ended_ = true;
}

std::optional<std::string> SessionEnd::ended() const {
  if (!ended_.load()) return std::nullopt;
  std::lock_guard lock(mu_);
  return reason_;
}

}  // namespace corvane
