// Runs a piece of code in a forked child under a file-size limit
// (RLIMIT_FSIZE), the way a full disk or a quota cuts a write short.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace corvane::testing {

enum class OnFileSizeLimit {
  fail_the_write,  // SIGXFSZ ignored, as the agent does: the write fails with EFBIG
  kill_the_child,  // the default action: the process dies mid-write, like a kill -9
};

// The text fn returned in the child, or "killed by signal N" when the child
// died. Files the child wrote stay for the caller to inspect.
inline std::string under_file_size_limit(rlim_t max_bytes, OnFileSizeLimit mode,
                                         const std::function<std::string()>& fn) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, mode == OnFileSizeLimit::fail_the_write ? SIG_IGN : SIG_DFL);
    const rlimit limit{max_bytes, max_bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const std::string result = fn();
    (void)!::write(pipe_fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return "fork failed";
  }
  std::string result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return result;
}

}  // namespace corvane::testing
