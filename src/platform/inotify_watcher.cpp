/*
 * Watches folder trees with inotify on one background thread and reports file changes through a
 * callback. watch_recursive adds a watch for each folder under mu_ and records each watch
 * descriptor's path in dirs_. run waits on the inotify descriptor and an eventfd, splits each read
 * into events and passes them to handle. handle grows or prunes dirs_ for folders that are created
 * or moved, and turns each mask bit into a FileChange. The destructor signals the eventfd to stop
 * the thread before closing both descriptors.
 */
#include "platform/inotify_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kThreadName = "corvane-file-watcher";
// The events asked for; IN_IGNORED and IN_Q_OVERFLOW arrive without being requested.
constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is not a real folder; an error
  // gives a type other than directory.
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

bool under(const fs::path& p, const fs::path& dir) {
  const std::string& s = p.native();
  const std::string& d = dir.native();
  // A prefix with '/' at the boundary: /a/b/c is under /a/b, and /a/bc is not.
  return s.size() > d.size() && s.compare(0, d.size(), d) == 0 && s[d.size()] == '/';
}

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int ifd, int stop_fd, FileWatchCallback cb)
      : ifd_(ifd), stop_fd_(stop_fd), callback_(std::move(cb)) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    uint64_t one = 1;
    // Retries on EINTR; the thread's poll then sees the eventfd readable and returns.
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // A thread cannot join itself, so a watcher destroyed from inside its own callback detaches
    // instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // dropped from its own callback: let the thread unwind
    } else {
      thread_.join();
    }
    ::close(ifd_);
    ::close(stop_fd_);
  }

  Status watch_recursive(const fs::path& dir) override {
    std::lock_guard lock(mu_);
    // The root may be a symbolic link to the folder; folders below are
    // entered only as real folders, so a link cycle cannot recurse.
    int wd = ::inotify_add_watch(ifd_, dir.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) return os_error(errno);
    // The root is stored under its given path, and paths reported below it are built from that.
    dirs_[wd] = dir;
    add_children(dir, nullptr);
    return ok_status();
  }

 private:
  // Watches the folder path (not following links) and everything below it;
  // appends the files found to `found` when given. Failures below a root
  // (a folder gone meanwhile, no permission) only leave that folder out.
  void add_tree(const fs::path& path, std::vector<fs::path>* found) {
    int wd = ::inotify_add_watch(ifd_, path.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    // A folder that cannot be watched is left out together with everything below it.
    if (wd < 0) return;
    dirs_[wd] = path;  // an already watched folder keeps its wd and gets its new path
    add_children(path, found);
  }

  void add_children(const fs::path& dir, std::vector<fs::path>* found) {
    std::error_code ec;
    // An error ends the listing quietly, and entries already handled stay watched.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_real_dir(*it)) {
        add_tree(it->path(), found);
      } else if (found) {
        found->push_back(it->path());
      }
    }
  }

  void forget_tree(const fs::path& path) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      // Removes the folder and every descendant, since a tree moved away would keep its old paths
      // in dirs_.
      if (it->second == path || under(it->second, path)) {
        ::inotify_rm_watch(ifd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void emit(FileChangeKind kind, ModifyKind modify, std::vector<fs::path> paths) {
    callback_(FileChange{kind, modify, std::move(paths)});
  }

  void handle(const inotify_event& ev, std::string_view name) {
    // Events were lost; only an error is reported.
    if (ev.mask & IN_Q_OVERFLOW) {
      callback_(Error("inotify event queue overflowed"));
      return;
    }
    fs::path path;
    bool is_dir = (ev.mask & IN_ISDIR) != 0;
    std::vector<fs::path> found;
    {
      std::lock_guard lock(mu_);
      // The kernel removed this watch, so its entry goes as well.
      if (ev.mask & IN_IGNORED) {
        dirs_.erase(ev.wd);
        return;
      }
      auto it = dirs_.find(ev.wd);
      if (it == dirs_.end() || name.empty()) return;  // events on a watched folder itself
      path = it->second / name;
      // A new folder is watched at once, and the files already in it are collected and reported
      // after the lock is released.
      if (is_dir && (ev.mask & IN_CREATE)) add_tree(path, &found);
      if (is_dir && (ev.mask & IN_MOVED_TO)) add_tree(path, nullptr);
      // A folder moved in is watched without reporting its contents; one moved out loses its
      // watches.
      if (is_dir && (ev.mask & IN_MOVED_FROM)) forget_tree(path);
    }
    // Callbacks run outside mu_, so a callback may call watch_recursive without deadlocking.
    if (ev.mask & IN_CREATE) {
      emit(FileChangeKind::create, ModifyKind::any, {path});
      if (!found.empty()) emit(FileChangeKind::create, ModifyKind::any, std::move(found));
    }
    if (ev.mask & IN_CLOSE_WRITE) emit(FileChangeKind::modify, ModifyKind::content, {path});
    if (ev.mask & IN_ATTRIB) emit(FileChangeKind::modify, ModifyKind::metadata, {path});
    if (ev.mask & IN_MOVED_TO) emit(FileChangeKind::modify, ModifyKind::rename, {path});
    if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) emit(FileChangeKind::remove, ModifyKind::any, {path});
  }

  void run() {
    // Linux keeps 15 bytes of a thread name.
    ::pthread_setname_np(::pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
    // Aligned for inotify_event; 64 KiB holds many events per read.
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ifd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        callback_(os_error(errno));
        return;
      }
      // A stop request ends the thread even when inotify events are pending.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(ifd_, buf, sizeof buf);
      if (n < 0) {
        // The descriptor is non-blocking, so a read with nothing to return gives EAGAIN and the
        // loop polls again.
        if (errno == EINTR || errno == EAGAIN) continue;
        callback_(os_error(errno));
        return;
      }
      // Each record is a fixed header followed by ev.len bytes of NUL-padded name. strnlen trims
      // the padding, and an ev.len of 0 leaves the name empty.
      for (ssize_t off = 0; off < n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + off, sizeof ev);
        const char* name = buf + off + sizeof(inotify_event);
        handle(ev, std::string_view(name, ::strnlen(name, ev.len)));
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      }
    }
  }

  int ifd_;
  int stop_fd_;
  FileWatchCallback callback_;
  std::mutex mu_;
  std::unordered_map<int, fs::path> dirs_;  // watch descriptor → folder path
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> make_inotify_watcher(FileWatchCallback callback) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return os_error(errno);
  // The eventfd serves only to wake the thread for shutdown.
  int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    int err = errno;
    ::close(ifd);
    return os_error(err);
  }
  // The thread starts in the constructor; with no watches yet it only waits.
  return std::unique_ptr<FileWatcher>(std::make_unique<InotifyWatcher>(ifd, stop_fd, std::move(callback)));
}

}  // namespace corvane
