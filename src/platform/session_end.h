// The end of the agent's session, told by whoever sees it first: the X
// server the agent was started on going away, or the session manager's
// SIGTERM or SIGHUP. The main loop asks on every tick and then ends as
// after Quit. Any thread; the first reason stays.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

class SessionEnd {
 public:
  // The session is over, for reason ("the X server :0 went away").
  void end(std::string reason);
  // The reason once it is over; none while it lasts. One atomic load then.
  std::optional<std::string> ended() const;

 private:
  std::atomic<bool> ended_{false};
  mutable std::mutex mu_;
  std::string reason_;
};

}  // namespace corvane
