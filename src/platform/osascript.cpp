#include "platform/osascript.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace corvane {

namespace {

// Closes what it holds when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// posix_spawnp("osascript", "-e", script). out/err: descriptors to put on 1
// and 2 in the child, or -1 to inherit; stdin is /dev/null when null_stdin.
Result<pid_t> spawn_osascript(std::string_view script, int out_fd, int err_fd, bool null_stdin) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (null_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string arg0 = "osascript", arg1 = "-e", arg2(script);
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "osascript", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);
  return pid;
}

Result<int> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return status;
}

}  // namespace

Result<ScriptRun> PathOsascript::run(std::string_view script) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return os_error(errno);
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return os_error(errno);
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  auto pid = spawn_osascript(script, out_w.fd, err_w.fd, true);
  if (!pid) return std::move(pid).error();
  ::close(out_w.fd);
  out_w.fd = -1;
  ::close(err_w.fd);
  err_w.fd = -1;

  // Both pipes are drained together so a chatty stderr cannot stall the child.
  ScriptRun run;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        p.fd = -1;
        --open_count;
        continue;
      }
      if (p.fd == out_r.fd) run.output.append(buf, static_cast<size_t>(n));
    }
  }
  auto status = wait_child(*pid);
  if (!status) return std::move(status).error();
  if (WIFSIGNALED(*status)) {
    run.exited = false;
    run.code = WTERMSIG(*status);
  } else {
    run.code = WEXITSTATUS(*status);
  }
  return run;
}

Status PathOsascript::spawn(std::string_view script) {
  auto pid = spawn_osascript(script, -1, -1, false);
  if (!pid) return std::move(pid).error();
  // Reaped in the background so it leaves no zombie; nobody waits for it.
  std::thread([p = *pid] { (void)wait_child(p); }).detach();
  return ok_status();
}

}  // namespace corvane
