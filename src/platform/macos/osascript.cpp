#include "platform/macos/osascript.h"

#include "base/file_io.h"
#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

namespace {

// Both ends of a new pipe, closed on exec.
Status open_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return ok_status();
}

Result<pid_t> spawn_osascript(std::string_view script, const SpawnIo& io) {
  return spawn_program({"osascript", "-e", std::string(script)}, io);
}

}  // namespace

Result<ScriptRun> PathOsascript::run(std::string_view script) {
  UniqueFd out_r, out_w, err_r, err_w;
  if (auto st = open_pipe(out_r, out_w); !st) return std::move(st).error();
  if (auto st = open_pipe(err_r, err_w); !st) return std::move(st).error();

  SpawnIo io;
  io.out_fd = out_w.get();
  io.err_fd = err_w.get();
  auto pid = spawn_osascript(script, io);
  if (!pid) return std::move(pid).error();
  // The child holds the write ends now: its exit ends both reads.
  out_w.reset();
  err_w.reset();

  // Both pipes are drained together so a chatty stderr cannot stall the child.
  ScriptRun run;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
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
      if (p.fd == out_r.get()) run.output.append(buf, static_cast<size_t>(n));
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
