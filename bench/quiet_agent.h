// The built corvane-agent for the process benchmarks: started with its
// output on /dev/null, and its resident memory read from /proc.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::quiet {

// The agent of this build tree (the benchmarks run from BUILD/bench).
inline std::filesystem::path built_agent() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/corvane-agent";
}

// The agent with its output on /dev/null and its input on stdin_fd (or
// /dev/null when negative); 0 when it cannot be started.
inline pid_t spawn_agent(const std::filesystem::path& agent, std::vector<char*>& envp, int stdin_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = agent.string();
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, agent.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline double resident_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

}  // namespace corvane::quiet
