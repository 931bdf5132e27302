// A headless sway session with XWayland for one test. Sway refuses to run
// as root, so the session belongs to a user made for it (useradd, with a
// temporary home) and removed at the end; creating one needs root, and
// start() says why not where it cannot. Every program runs as that user
// (setpriv) with exactly the environment built here (its home, a
// temporary XDG_RUNTIME_DIR holding the sockets, the session's displays),
// started, recorded and ended by its pid through a DesktopSession without
// an X server of its own; at the end any process the user still has (a
// tool that went to the background) is ended by its pid too.
#pragma once

#include "desktop/desktop_session.h"

#include <sys/types.h>

#include <filesystem>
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

  // Starts argv (searched in PATH) as the user; -1 when it cannot start.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  // Runs argv as the user to its end; whether it exited with 0 in time.
  bool run(const std::vector<std::string>& argv);
  void end(pid_t pid) { processes_->end(pid); }
  // XWayland admits its own user only: this lets root's clients in too
  // (for adapters tested in the test's own process). Before any thread.
  bool admit_root_to_x();
  // A command to sway (swaymsg), e.g. "[title=\"^a$\"] focus".
  bool sway(const std::string& command) { return run({"swaymsg", command}); }

 private:
  SwaySession() = default;
  bool add_user(std::string* why);
  // argv as the user, in the user's environment with extra_env.
  std::vector<std::string> as_user(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& extra_env) const;

  std::unique_ptr<DesktopSession> processes_;
  std::filesystem::path root_;  // 0711: the user reaches only its home and runtime folder
  std::filesystem::path home_, runtime_dir_;
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string wayland_display_, x_display_, sway_socket_;
};

}  // namespace corvane::testing
