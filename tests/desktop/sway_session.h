// A headless sway session with XWayland for one test. Sway refuses to run
// as root, so the session belongs to a user made for it (useradd, with a
// temporary home) and removed at the end; creating one needs root, and
// start() says why not where it cannot. Every program runs as that user
// with the environment built here (its home, a temporary XDG_RUNTIME_DIR
// holding the sockets, the session's displays), is recorded and ended by
// its pid (its process group); at the end any process the user still has
// (a tool that went to the background) is ended by its pid too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

class SwaySession {
 public:
  // nullptr with the reason when a session cannot be had here.
  static std::unique_ptr<SwaySession> start(std::string* why);
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::filesystem::path& home() const { return home_; }  // the user's own
  std::string wayland_socket() const;                          // its absolute path
  const std::string& x_display() const { return x_display_; }  // XWayland's ":N"
  std::vector<std::string> environment() const;                // for the user's programs

  // Starts argv (searched in PATH) as the user; output goes to a log in the
  // session's folder. -1 when it cannot start.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  // Runs argv as the user to its end; whether it exited with 0 in time.
  bool run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void end(pid_t pid);  // SIGTERM to its group, a deadline, SIGKILL
  // XWayland admits its own user only: this lets root's clients in too
  // (for adapters tested in the test's own process). Before any thread.
  bool admit_root_to_x();
  // A command to sway (swaymsg), e.g. "[title=\"^a$\"] focus".
  bool sway(const std::string& command) { return run({"swaymsg", command}); }
  std::string log_of(pid_t pid) const;

 private:
  SwaySession() = default;
  bool add_user(std::string* why);

  std::filesystem::path root_;  // 0711: the user reaches only its home and runtime folder
  std::filesystem::path home_, runtime_dir_;
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string wayland_display_, x_display_, sway_socket_;
  std::vector<pid_t> started_;                   // oldest first
  std::map<pid_t, std::filesystem::path> logs_;  // each program's output
};

}  // namespace corvane::testing
