// A private desktop for one test: an X server on a free display number, a
// session bus of its own, the accessibility bus with its registry and a
// window manager, each optional. Every process it starts is recorded and
// ended by its pid (its process group, so a browser's helpers go with it),
// never by name; a watchdog process ends them should the test process die
// without its destructors. Children get a clean environment built here: a temporary
// HOME and XDG_RUNTIME_DIR, this desktop's DISPLAY and bus, no portals.
//
// Additions to the agreed interface: use_in_this_process(), for tests whose
// own process talks to the desktop (Xlib, libatspi read the environment),
// home(), the temporary home folder, x_server() and bus(), and process_running().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

struct DesktopOptions {
  bool x_server = true;
  bool window_manager = true;  // needs x_server
  bool atspi = true;
};

class DesktopSession {
 public:
  // nullptr and *why filled when a piece could not start.
  static std::unique_ptr<DesktopSession> start(const DesktopOptions&, std::string* why);

  std::string display() const;                   // ":N", empty without X
  std::string bus_address() const;               // DBUS_SESSION_BUS_ADDRESS of the private bus
  std::vector<std::string> environment() const;  // "K=V" entries for children
  const std::filesystem::path& home() const { return home_; }
  pid_t x_server() const { return x_server_; }  // the X server's pid, -1 without one; end() it to end the session
  pid_t bus() const { return bus_; }            // the session bus's pid

  // Starts argv[0] (searched in PATH) with environment() plus extra_env
  // (entries there replace those of the same name); output goes to a log
  // file in the session's folder. Recorded; -1 when it cannot start.
  pid_t spawn(std::vector<std::string> argv, std::vector<std::string> extra_env = {});

  // Ends one recorded process: SIGTERM to its group, a deadline, SIGKILL.
  void end(pid_t);

  // Sets DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process to this
  // desktop's (and drops AT_SPI_BUS_ADDRESS), for code running in the test.
  void use_in_this_process() const;

  ~DesktopSession();  // ends every process it started, by pid, newest first
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

 private:
  DesktopSession() = default;
  bool start_x(std::string* why);
  bool start_bus(std::string* why);
  bool start_atspi(std::string* why);
  bool start_window_manager(std::string* why);
  // Starts argv with one descriptor handed over as descriptor 3.
  pid_t spawn_with_fd(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int pass_fd);
  std::string log_tail(pid_t) const;
  bool start_watchdog();
  void tell_watchdog(int32_t group);  // > 0 started, < 0 ended

  std::filesystem::path root_;  // everything temporary lives here
  std::filesystem::path home_;
  std::filesystem::path runtime_dir_;
  std::string display_;
  pid_t x_server_ = -1;
  pid_t bus_ = -1;
  std::string bus_address_;
  std::vector<pid_t> started_;         // oldest first
  std::map<pid_t, std::string> logs_;  // each process's output file
  pid_t watchdog_ = -1;
  int watchdog_fd_ = -1;
};

// Whether pid names a running process (not merely a zombie left for its
// parent to collect).
bool process_running(pid_t pid);

}  // namespace corvane::testing
