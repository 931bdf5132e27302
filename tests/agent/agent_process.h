// A running agent executable with piped standard input, output and error,
// started with HOME and TZ of the test's choosing and, when given, a limit
// on the size of the files it writes (RLIMIT_FSIZE).
#pragma once

#include "agent/signing_key.h"
#include "agent/temp_home.h"
#include "base/crypto.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testing {

// The agent's key in the process tests.
inline SigningKey process_test_key() {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  return SigningKey::from_seed(seed);
}

// A home as a started agent finds it: both folders, the data folder as the
// agent makes it with the test key, and onboarding done.
inline void prepare_agent_home(const std::filesystem::path& home) {
  const std::filesystem::path data = home / ".local/share/Corvane";
  std::filesystem::create_directories(home / "Documents");
  std::filesystem::create_directories(home / "Desktop");
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  spit(data / "signing.key", base64_encode(process_test_key().seed()));
  spit(data / ".onboarded", "1");  // no onboarding page in these runs
}

inline void prepare_agent_home(const TempHome& home) { prepare_agent_home(home.path()); }

class AgentProcess {
 public:
  AgentProcess(const std::string& exe, const std::filesystem::path& home, const std::string& tz,
               std::vector<std::string> extra_env = {}, std::optional<rlim_t> file_size_limit = std::nullopt) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      // No desktop unless the test hands one in: a developer's DISPLAY,
      // session bus or folders would change what start-up prints.
      if (v.starts_with("HOME=") || v.starts_with("TZ=") || v.starts_with("CORVANE_") || v.starts_with("DISPLAY=") ||
          v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("XDG_") || v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        continue;
      }
      // An entry the test hands in replaces this process's own.
      auto name = v.substr(0, v.find('=') + 1);
      if (std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) { return x.starts_with(name); }))
        continue;
      env.emplace_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("TZ=" + tz);
    for (auto& e : extra_env) env.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};
    if (file_size_limit) {
      // posix_spawn cannot set a limit; only async-signal-safe calls follow the fork.
      // Only the soft limit: a test may raise it again (prlimit), as space
      // that comes back on a full disk.
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = *file_size_limit;
      pid_ = ::fork();
      if (pid_ < 0) std::abort();
      if (pid_ == 0) {
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 ||
            ::dup2(err[1], 2) < 0)
          ::_exit(127);
        ::execve(exe.c_str(), argv, envp.data());
        ::_exit(127);
      }
    } else if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    readers_.emplace_back([this, fd = out[0]] { pump(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { pump(fd, err_); });
  }

  ~AgentProcess() {
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    read_to_end();
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(stdin_, text.data(), text.size());
  }
  // After the agent ended: closes its input and waits until all it wrote
  // on standard output and error has been read.
  void read_to_end() {
    close_stdin();
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  bool wait_stderr(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_for(err_, needle, timeout);
  }
  bool wait_stdout(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_for(out_, needle, timeout);
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }

  // The id of the item with this text in the last menu printed.
  std::optional<std::string> item_id(std::string_view text) {
    std::string all = out();
    size_t menu = all.rfind("-- menu --\n");
    if (menu == std::string::npos) return std::nullopt;
    size_t pos = menu;
    while ((pos = all.find('\n', pos)) != std::string::npos) {
      ++pos;
      size_t end = all.find('\n', pos);
      std::string line = all.substr(pos, end - pos);
      size_t start = line.find_first_not_of(' ');
      if (start == std::string::npos) continue;
      line.erase(0, start);
      size_t space = line.find(' ');
      if (space != std::string::npos) {
        std::string rest = line.substr(space + 1);
        if (rest == text || rest == std::string(text) + " (disabled)") return line.substr(0, space);
      }
      if (line == "-- end --") break;
    }
    return std::nullopt;
  }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (exit_status_) return exit_status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid() const { return pid_; }

 private:
  void pump(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }
  bool wait_for(std::string& stream, std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return stream.find(needle) != std::string::npos; });
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
  std::optional<int> exit_status_;
};

}  // namespace corvane::testing
