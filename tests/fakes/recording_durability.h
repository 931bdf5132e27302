// Syncs that are made for real and recorded in order, each as "data PATH"
// or "dir PATH" (the descriptor's path as /proc names it: an unnamed file
// shows as "DIR/#INODE (deleted)"). A test may look at the disk at each
// sync, or fail the data sync of the file it names. Thread-safe: a receipt
// is synced on a worker thread.
#pragma once

#include "base/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

inline std::string fd_path(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? "?" : std::string(buf, static_cast<size_t>(n));
}

class RecordingDurability : public Durability {
 public:
  Status sync_data(int fd) override {
    const std::string call = "data " + fd_path(fd);
    record(call);
    if (fail_data_of && call.find(*fail_data_of) != std::string::npos) return os_error(EIO);
    return Durability::sync_data(fd);
  }
  Status sync_dir(int dir_fd) override {
    record("dir " + fd_path(dir_fd));
    return Durability::sync_dir(dir_fd);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Called with each call before it is made.
  std::function<void(const std::string& call)> on_sync;
  // A part of the path whose data sync fails with EIO.
  std::optional<std::string> fail_data_of;

 private:
  void record(const std::string& call) {
    if (on_sync) on_sync(call);
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace corvane::testing
