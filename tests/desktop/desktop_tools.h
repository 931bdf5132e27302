// Small helpers of the desktop tests: waiting on a condition, running a
// tool on the desktop to its end, and the environment an agent starts in.
#pragma once

#include "desktop/desktop_session.h"

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The desktop's environment for an agent whose home (and XDG folders in it)
// is `home`, which may be another desktop's; HOME itself is left to the
// agent's starter. A `path_first` folder leads PATH, to stand in for tools.
inline std::vector<std::string> agent_env(const DesktopSession& desktop, const std::filesystem::path& home,
                                          const std::filesystem::path& path_first = {}) {
  std::vector<std::string> env;
  const std::string own = desktop.home().string();
  for (const auto& e : desktop.environment()) {
    if (e.starts_with("HOME=")) continue;
    const size_t eq = e.find('=');
    std::string entry = e;
    if (e.compare(eq + 1, own.size(), own) == 0)
      entry = e.substr(0, eq + 1) + home.string() + e.substr(eq + 1 + own.size());
    if (!path_first.empty() && entry.starts_with("PATH=")) entry.insert(5, path_first.string() + ":");
    env.push_back(std::move(entry));
  }
  return env;
}

}  // namespace corvane::testing
