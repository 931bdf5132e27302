// Small helpers of the desktop tests: waiting on a condition, and running
// a tool on the desktop to its end.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_session.h"

namespace corvane::testing {

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Runs a tool (xdotool) to its end; false when it failed or hung.
inline bool run_tool(DesktopSession& desktop, std::vector<std::string> argv) {
  pid_t pid = desktop.spawn(std::move(argv));
  if (pid <= 0) return false;
  siginfo_t info{};
  bool ended = eventually([&] {
    info.si_pid = 0;
    return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  });
  desktop.end(pid);
  return ended && info.si_code == CLD_EXITED && info.si_status == 0;
}

}  // namespace corvane::testing
