#include "desktop/sway_session.h"

#include "desktop/desktop_tools.h"

#include <X11/Xlib.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartDeadline = 20s;
constexpr auto kEndDeadline = 5s;
constexpr char kUserPrefix[] = "corvane-sway-";  // then the test process's pid

// A program's path, in PATH or where the system's tools are; empty when
// there is none.
std::string find_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Runs a system tool as root to its end; its exit status, or -1.
int run_as_root(std::vector<std::string> argv) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every process of the user, by pid (its /proc folder belongs to it).
std::vector<pid_t> processes_of(uid_t uid) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Ends every process of the user (never root's) and removes it.
void remove_user(const std::string& name, uid_t uid) {
  if (uid == 0) return;
  for (pid_t pid : processes_of(uid)) ::kill(pid, SIGKILL);
  eventually(
      [&] {
        auto left = processes_of(uid);
        return std::none_of(left.begin(), left.end(), process_running);
      },
      kEndDeadline);
  run_as_root({find_program("userdel"), "--force", name});
}

// Users an earlier run left behind when its process died before its end.
void remove_stale_users() {
  std::vector<std::pair<std::string, uid_t>> stale;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    const std::string name = pw->pw_name;
    if (!name.starts_with(kUserPrefix)) continue;
    const pid_t owner = std::atoi(name.c_str() + std::strlen(kUserPrefix));
    if (owner > 0 && !process_running(owner)) stale.emplace_back(name, pw->pw_uid);
  }
  ::endpwent();
  for (const auto& [name, uid] : stale) remove_user(name, uid);
}

}  // namespace

std::unique_ptr<SwaySession> SwaySession::start(std::string* why) {
  if (::geteuid() != 0) {
    *why = "not root: the test makes a user of its own to run sway, which refuses to run as root";
    return nullptr;
  }
  for (const char* program :
       {"sway", "swaymsg", "Xwayland", "wl-copy", "xterm", "xclip", "mousepad", "setpriv", "useradd", "userdel"}) {
    if (find_program(program).empty()) {
      *why = std::string(program) + " is not installed (scripts/install-deps.sh --tests installs it)";
      return nullptr;
    }
  }
  remove_stale_users();
  std::unique_ptr<SwaySession> s(new SwaySession());
  s->processes_ = DesktopSession::start({.x_server = false, .window_manager = false, .atspi = false}, why);
  if (!s->processes_) return nullptr;
  std::string tmpl = (fs::temp_directory_path() / "corvane-sway-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *why = "cannot create a temporary folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  s->root_ = tmpl;
  ::chmod(s->root_.c_str(), 0711);
  s->home_ = s->root_ / "home";
  s->runtime_dir_ = s->root_ / "runtime";
  if (!s->add_user(why)) return nullptr;
  for (const fs::path& dir : {s->home_, s->runtime_dir_}) {
    ::mkdir(dir.c_str(), 0700);
    if (::chown(dir.c_str(), s->uid_, s->gid_) != 0) {
      *why = "cannot hand " + dir.string() + " to the user: " + std::strerror(errno);
      return nullptr;
    }
  }

  // The session's environment, as sway hands it to what it starts, written
  // whole once it is there.
  const fs::path config = s->root_ / "sway.conf";
  const fs::path env_file = s->home_ / "sway.env";
  const fs::path log = s->home_ / "sway.log";
  std::ofstream(config)
      << "xwayland enable\n"
      << "exec sh -c 'env > \"$HOME/sway.env.part\" && mv \"$HOME/sway.env.part\" \"$HOME/sway.env\"'\n";
  const pid_t sway = s->spawn({"sh", "-c", "exec sway -c \"$0\" > \"$1\" 2>&1", config.string(), log.string()},
                              {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"});
  const bool ready =
      sway > 0 && eventually(
                      [&] {
                        siginfo_t info{};
                        const bool ended =
                            ::waitid(P_PID, sway, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == sway;
                        return fs::exists(env_file) || ended;
                      },
                      kStartDeadline);
  std::map<std::string, std::string> env;
  std::ifstream in(env_file);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  s->wayland_display_ = env["WAYLAND_DISPLAY"];
  s->x_display_ = env["DISPLAY"];
  s->sway_socket_ = env["SWAYSOCK"];
  if (!ready || s->wayland_display_.empty() || s->x_display_.empty()) {
    std::ifstream said(log);
    *why = "sway did not come up with XWayland (its output: " +
           std::string((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>()) + ")";
    return nullptr;
  }
  return s;
}

bool SwaySession::admit_root_to_x() {
  // The server judges a client by who connected: the user, for a moment.
  if (::setegid(gid_) != 0 || ::seteuid(uid_) != 0) return false;
  Display* d = XOpenDisplay(x_display_.c_str());
  const bool restored = ::seteuid(0) == 0 && ::setegid(0) == 0;
  if (!d) return false;
  char type[] = "localuser", value[] = "root";
  XServerInterpretedAddress root{static_cast<int>(std::strlen(type)), static_cast<int>(std::strlen(value)), type,
                                 value};
  XHostAddress host{FamilyServerInterpreted, sizeof root, reinterpret_cast<char*>(&root)};
  XAddHost(d, &host);
  XSync(d, False);
  XCloseDisplay(d);
  return restored;
}

bool SwaySession::add_user(std::string* why) {
  user_ = kUserPrefix + std::to_string(::getpid());
  if (run_as_root({find_program("useradd"), "--system", "--no-create-home", "--home-dir", home_.string(), "--shell",
                   "/usr/sbin/nologin", "--user-group", user_}) != 0) {
    *why = "useradd could not make the user " + user_;
    user_.clear();
    return false;
  }
  const passwd* pw = ::getpwnam(user_.c_str());
  if (!pw) {
    *why = "the user " + user_ + " was made but cannot be found";
    return false;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  return true;
}

std::string SwaySession::wayland_socket() const {
  return wayland_display_.starts_with('/') ? wayland_display_ : (runtime_dir_ / wayland_display_).string();
}

std::vector<std::string> SwaySession::environment() const {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {
      std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"),
      "HOME=" + home_.string(),
      "USER=" + user_,
      "LOGNAME=" + user_,
      "XDG_RUNTIME_DIR=" + runtime_dir_.string(),
      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
      "XDG_SESSION_TYPE=wayland",
      "TMPDIR=" + home_.string(),
      "LANG=C.UTF-8",
      "TZ=UTC",
      "GTK_USE_PORTAL=0",
      "GSETTINGS_BACKEND=memory",  // no dconf service
      "NO_AT_BRIDGE=1",            // no accessibility bus
  };
  if (!wayland_display_.empty()) env.push_back("WAYLAND_DISPLAY=" + wayland_display_);
  if (!x_display_.empty()) env.push_back("DISPLAY=" + x_display_);
  if (!sway_socket_.empty()) env.push_back("SWAYSOCK=" + sway_socket_);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

std::vector<std::string> SwaySession::as_user(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& extra_env) const {
  std::vector<std::string> env = environment();
  for (const auto& e : extra_env) {
    const std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& x) { return x.starts_with(key); });
    env.push_back(e);
  }
  // setpriv and env each run the next in their place: the pid is the program's.
  std::vector<std::string> full = {
      "setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups", "--", "env",
      "-i"};
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

pid_t SwaySession::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  if (argv.empty() || uid_ == 0) return -1;
  return processes_->spawn(as_user(argv, extra_env));
}

bool SwaySession::run(const std::vector<std::string>& argv) {
  return uid_ != 0 && run_tool(*processes_, as_user(argv, {}));
}

SwaySession::~SwaySession() {
  processes_.reset();  // everything started, by pid
  if (!user_.empty()) remove_user(user_, uid_);
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

}  // namespace corvane::testing
