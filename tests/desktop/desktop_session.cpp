#include "desktop/desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartDeadline = 20s;  // generous: CI machines may be slow and busy
constexpr auto kEndDeadline = 5s;

// Waits until pred() holds or the deadline passes, polling.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Reads one line from fd, which the child writes once it is ready; empty
// when the child closes it first or the deadline passes.
std::string read_ready_line(int fd, pid_t child, std::chrono::milliseconds deadline) {
  std::string line;
  auto until = Clock::now() + deadline;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (r < 0 && errno != EINTR) return {};
    if (r <= 0) {
      int status;
      if (::waitpid(child, &status, WNOHANG | WNOWAIT) == child) return {};
      continue;
    }
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    line.append(buf, static_cast<size_t>(n));
  }
  line.resize(line.find('\n'));
  return line;
}

void set_entry(std::vector<std::string>& env, const std::string& entry) {
  auto key = entry.substr(0, entry.find('=') + 1);
  auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(key, 0) == 0; });
  if (it != env.end())
    *it = entry;
  else
    env.push_back(entry);
}

GDBusConnection* connect_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// One method call to the bus itself; nullptr on error.
GVariant* call_bus(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                   GVariant* args, const char* reply_type) {
  return g_dbus_connection_call_sync(c, dest, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
}

// How many processes of the given groups are still running, zombies not
// counted: a killed process whose parent died stays a zombie for as long as
// nobody reaps it (an init that does not reap keeps it for good), yet it
// writes nothing more. For the watchdog after fork: only async-signal-safe
// calls, no allocation.
size_t running_in_groups(const pid_t* groups, size_t count) {
  static char dents[8192];
  static char path[64];
  static char stat[512];
  size_t running = 0;
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, dents, sizeof dents);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Dirent {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* d = reinterpret_cast<const Dirent*>(dents + off);
      off += d->reclen;
      const char* name = d->name;
      bool digits = *name != '\0';
      for (const char* c = name; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
      if (!digits) continue;
      size_t len = 0;
      for (const char* part : {"/proc/", name, "/stat"}) {
        for (const char* c = part; *c && len + 1 < sizeof path; ++c) path[len++] = *c;
      }
      path[len] = '\0';
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t got = ::read(fd, stat, sizeof stat - 1);
      ::close(fd);
      if (got <= 0) continue;
      stat[got] = '\0';
      // "pid (name) S ppid pgrp …": the name may hold anything, so from the last ')'.
      const char* p = nullptr;
      for (const char* c = stat; *c; ++c) {
        if (*c == ')') p = c;
      }
      if (p == nullptr || p[1] != ' ' || p[2] == '\0') continue;
      const char state = p[2];
      p += 3;
      int fields = 0;  // skip ppid to reach pgrp
      while (*p && fields < 2) {
        if (*p == ' ') ++fields;
        ++p;
      }
      long pgrp = 0;
      while (*p >= '0' && *p <= '9') pgrp = pgrp * 10 + (*p++ - '0');
      if (state == 'Z' || state == 'X') continue;
      for (size_t i = 0; i < count; ++i) running += groups[i] == pgrp;
    }
  }
  ::close(dir);
  return running;
}

}  // namespace

bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(") ");  // the state follows the name, which may hold anything
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::unique_ptr<DesktopSession> DesktopSession::start(const DesktopOptions& options, std::string* why) {
  std::unique_ptr<DesktopSession> s(new DesktopSession());
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-desktop-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *why = "cannot create a temporary folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  s->root_ = tmpl;
  s->home_ = s->root_ / "home";
  s->runtime_dir_ = s->root_ / "runtime";
  std::filesystem::create_directories(s->home_);
  std::filesystem::create_directories(s->root_ / "logs");
  std::filesystem::create_directories(s->root_ / "tmp");
  ::mkdir(s->runtime_dir_.c_str(), 0700);
  if (!s->start_watchdog()) {
    *why = "cannot start the watchdog process: " + std::string(std::strerror(errno));
    return nullptr;
  }

  if (options.x_server && !s->start_x(why)) return nullptr;
  if (!s->start_bus(why)) return nullptr;
  if (options.atspi && !s->start_atspi(why)) return nullptr;
  if (options.x_server && options.window_manager && !s->start_window_manager(why)) return nullptr;
  return s;
}

std::string DesktopSession::display() const { return display_; }
std::string DesktopSession::bus_address() const { return bus_address_; }

std::vector<std::string> DesktopSession::environment() const {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"));
  env.push_back("HOME=" + home_.string());
  env.push_back("XDG_RUNTIME_DIR=" + runtime_dir_.string());
  env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
  env.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
  env.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
  env.push_back("TMPDIR=" + (root_ / "tmp").string());
  if (const passwd* pw = ::getpwuid(::getuid())) {
    env.push_back(std::string("USER=") + pw->pw_name);
    env.push_back(std::string("LOGNAME=") + pw->pw_name);
  }
  env.push_back("LANG=C.UTF-8");
  env.push_back("TZ=UTC");
  if (!display_.empty()) env.push_back("DISPLAY=" + display_);
  if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  env.push_back("XDG_SESSION_TYPE=x11");
  env.push_back("GTK_USE_PORTAL=0");
  env.push_back("GSETTINGS_BACKEND=memory");  // no dconf service on this bus
  // A sanitizer build hands its settings on to the programs it tests.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

void DesktopSession::use_in_this_process() const {
  if (display_.empty())
    ::unsetenv("DISPLAY");
  else
    ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::unsetenv("NO_AT_BRIDGE");
}

pid_t DesktopSession::spawn(std::vector<std::string> argv, std::vector<std::string> extra_env) {
  return spawn_with_fd(argv, extra_env, -1);
}

pid_t DesktopSession::spawn_with_fd(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                                    int pass_fd) {
  if (argv.empty()) return -1;
  std::vector<std::string> env = environment();
  for (const auto& e : extra_env) set_entry(env, e);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  static int counter = 0;
  std::string name = std::filesystem::path(argv[0]).filename().string();
  auto log = (root_ / "logs" / (name + "-" + std::to_string(++counter) + ".log")).string();
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return -1;
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    if (pass_fd >= 0) {
      if (pass_fd == 3)
        ::fcntl(3, F_SETFD, 0);
      else
        ::dup2(pass_fd, 3);
    }
    ::syscall(SYS_close_range, pass_fd >= 0 ? 4u : 3u, ~0u, 0u);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(null_fd);
  if (pid < 0) return -1;
  ::setpgid(pid, pid);  // also here, so no signal to the group can race the child's own call
  started_.push_back(pid);
  tell_watchdog(pid);
  logs_[pid] = log;
  return pid;
}

std::string DesktopSession::log_tail(pid_t pid) const {
  auto it = logs_.find(pid);
  if (it == logs_.end()) return {};
  std::ifstream in(it->second);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
  return text.empty() ? std::string() : " (its output: " + text + ")";
}

bool DesktopSession::start_x(std::string* why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = "cannot make a pipe: " + std::string(std::strerror(errno));
    return false;
  }
  pid_t pid = spawn_with_fd({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1920x1080x24", "-noreset"},
                            {}, fds[1]);
  ::close(fds[1]);
  std::string number = pid > 0 ? read_ready_line(fds[0], pid, kStartDeadline) : "";
  ::close(fds[0]);
  if (number.empty()) {
    *why = "the X server (Xvfb) did not start" + (pid > 0 ? log_tail(pid) : std::string());
    return false;
  }
  display_ = ":" + number;
  x_server_ = pid;
  return true;
}

bool DesktopSession::start_bus(std::string* why) {
  auto config = root_ / "session-bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir="
                        << runtime_dir_.string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  // No service folders: nothing on this bus is started on demand behind the
  // test's back (portals, dconf, the system's own accessibility bus).
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = "cannot make a pipe: " + std::string(std::strerror(errno));
    return false;
  }
  pid_t pid =
      spawn_with_fd({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"}, {}, fds[1]);
  ::close(fds[1]);
  bus_address_ = pid > 0 ? read_ready_line(fds[0], pid, kStartDeadline) : "";
  bus_ = pid;
  ::close(fds[0]);
  if (bus_address_.empty()) {
    *why = "the session bus (dbus-daemon) did not start" + (pid > 0 ? log_tail(pid) : std::string());
    return false;
  }
  return true;
}

bool DesktopSession::start_atspi(std::string* why) {
  // Accessibility on, as a session with assistive technologies turned on
  // has it: browsers publish their trees only then.
  pid_t launcher = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"});
  if (launcher < 0) {
    *why = "cannot start /usr/libexec/at-spi-bus-launcher";
    return false;
  }
  GDBusConnection* session = connect_bus(bus_address_);
  if (session == nullptr) {
    *why = "cannot connect to the session bus at " + bus_address_;
    return false;
  }
  std::string a11y_address;
  wait_for(
      [&] {
        GVariant* r = call_bus(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
        if (r == nullptr) return false;
        const char* a;
        g_variant_get(r, "(&s)", &a);
        a11y_address = a;
        g_variant_unref(r);
        return !a11y_address.empty();
      },
      kStartDeadline);
  g_object_unref(session);
  if (a11y_address.empty()) {
    *why = "the accessibility bus (at-spi-bus-launcher) did not come up" + log_tail(launcher);
    return false;
  }
  // The registry is started on demand by the accessibility bus; start it
  // now, so a browser starting next finds it.
  GDBusConnection* a11y = connect_bus(a11y_address);
  if (a11y == nullptr) {
    *why = "cannot connect to the accessibility bus at " + a11y_address;
    return false;
  }
  bool registry = wait_for(
      [&] {
        GVariant* r =
            g_dbus_connection_call_sync(a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "StartServiceByName", g_variant_new("(su)", "org.a11y.atspi.Registry", 0u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (r == nullptr) return false;
        g_variant_unref(r);
        return true;
      },
      kStartDeadline);
  g_object_unref(a11y);
  if (!registry) {
    *why = "the accessibility registry (at-spi2-registryd) did not start";
    return false;
  }
  return true;
}

bool DesktopSession::start_window_manager(std::string* why) {
  pid_t pid = spawn({"openbox", "--sm-disable"});
  Display* d = XOpenDisplay(display_.c_str());
  if (pid < 0 || d == nullptr) {
    if (d) XCloseDisplay(d);
    *why = "cannot start the window manager (openbox)";
    return false;
  }
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  bool ready = wait_for(
      [&] {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                        &after, &data) == Success &&
                     count == 1;
        if (data) XFree(data);
        return found;
      },
      kStartDeadline);
  XCloseDisplay(d);
  if (!ready) *why = "the window manager (openbox) did not come up" + log_tail(pid);
  return ready;
}

void DesktopSession::end(pid_t pid) {
  auto it = std::find(started_.begin(), started_.end(), pid);
  if (it == started_.end()) return;
  started_.erase(it);
  // The group holds the process's helpers too (a browser's renderers, the
  // accessibility bus under its launcher); it outlives nobody else's.
  ::kill(-pid, SIGTERM);
  int status;
  bool gone = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kEndDeadline);
  if (!gone) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::kill(-pid, SIGKILL);  // helpers still shutting down
  tell_watchdog(-pid);
}

// A process of its own that outlives a test process ending without its
// destructors (a crash, exit() from a library, a time-out kill) and then
// kills every group still recorded and removes the session's folder. Told of each group as it starts and
// ends; acts only when the test's end of the socket closes.
bool DesktopSession::start_watchdog() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  std::string root = root_.string();
  const char* remove_root[] = {"rm", "-rf", "--", root.c_str(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);  // out of reach of a kill aimed at the test's group
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
    ::dup2(fds[0], 0);
    ::syscall(SYS_close_range, 1u, ~0u, 0u);
    static pid_t groups[1024];
    size_t count = 0;
    int32_t value;
    while (::read(0, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      if (value > 0 && count < sizeof groups / sizeof groups[0]) groups[count++] = value;
      for (size_t i = 0; value < 0 && i < count; ++i) {
        if (groups[i] == -value) {
          groups[i] = groups[--count];
          break;
        }
      }
    }
    for (size_t i = count; i-- > 0;) ::kill(-groups[i], SIGKILL);
    // The folder goes once nothing is left to write into it (5 s at most).
    // The killed are orphans now, and may stay zombies: those write nothing.
    for (int wait = 0; wait < 500 && running_in_groups(groups, count) > 0; ++wait) {
      timespec tick{0, 10'000'000};
      ::nanosleep(&tick, nullptr);
    }
    if (count > 0) ::execvp("rm", const_cast<char**>(remove_root));
    ::_exit(0);
  }
  ::close(fds[0]);
  watchdog_ = pid;
  watchdog_fd_ = fds[1];
  return true;
}

void DesktopSession::tell_watchdog(int32_t value) {
  if (watchdog_fd_ >= 0) ::send(watchdog_fd_, &value, sizeof value, MSG_NOSIGNAL);
}

DesktopSession::~DesktopSession() {
  while (!started_.empty()) end(started_.back());
  if (watchdog_fd_ >= 0) {
    ::close(watchdog_fd_);
    while (::waitpid(watchdog_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace corvane::testing
