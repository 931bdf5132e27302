#include "platform/macos/osascript.h"

#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

namespace {

// Closes what it holds when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<pid_t> spawn_osascript(std::string_view script, const SpawnIo& io) {
  return spawn_program({"osascript", "-e", std::string(script)}, io);
}

}  // namespace

Result<ScriptRun> PathOsascript::run(std::string_view script) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return os_error(errno);
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return os_error(errno);
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  SpawnIo io;
  io.out_fd = out_w.fd;
  io.err_fd = err_w.fd;
  auto pid = spawn_osascript(script, io);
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
  auto pid = spawn_osascript(script, SpawnIo{});
  if (!pid) return std::move(pid).error();
  reap_in_background(*pid, "corvane-osascript");
  return ok_status();
}

}  // namespace corvane
