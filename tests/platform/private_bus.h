// A private D-Bus daemon for one test, with no service activation, and
// small synchronous sd-bus helpers over it. The daemon is recorded by pid
// and ended by that pid.
#pragma once

#include "fakes/temp_dir.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace corvane::testing {

class PrivateBus {
 public:
  PrivateBus() : dir_("corvane-bus") {
    address_ = "unix:path=" + socket();
    start();
  }
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // Kills the daemon: every client loses its connection at once, with no
  // word of names going first.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // A new daemon at the same address, as when the session bus comes back.
  void restart() {
    stop();
    ::unlink(socket().c_str());
    start();
  }

 private:
  std::string socket() const { return (dir_.path() / "bus").string(); }
  void start() {
    const std::string socket = this->socket();
    const std::string config = (dir_.path() / "bus.conf").string();
    std::ofstream(config) << "<busconfig><type>session</type><listen>" << address_
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    std::string a0 = "dbus-daemon", a1 = "--nofork", a2 = "--config-file=" + config;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    // The daemon dies with the test even when the test is killed; its
    // complaint about the descriptor limit is not the test's business.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execvp(argv[0], argv);
      ::_exit(127);
    }
    const int rc = pid_ > 0 ? 0 : -1;
    if (rc != 0) throw std::runtime_error("no dbus-daemon");
    // The socket file exists a moment before the daemon listens on it: wait
    // until a connection is taken.
    for (int i = 0; i < 1000 && !accepts(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!accepts(socket)) throw std::runtime_error("dbus-daemon did not listen");
  }
  static bool accepts(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// A client connection to the bus at address; aborts the test program when
// it cannot connect.
inline sd_bus* connect_bus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    std::abort();
  }
  return bus;
}

}  // namespace corvane::testing
