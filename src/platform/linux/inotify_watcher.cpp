#include "platform/linux/inotify_watcher.h"

#include "base/file_io.h"
#include "base/named_thread.h"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr ThreadName kReaderThreadName = "corvane-file-watcher";
constexpr ThreadName kCallbackThreadName = "corvane-file-hasher";
constexpr uint32_t kMask =
    IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// How often a watched folder that is gone is looked for again.
constexpr std::chrono::milliseconds kLookAgain{500};
// Files created and not yet closed after writing; a folder full of files
// opened and never written would otherwise grow it without end.
constexpr size_t kMaxBeingWritten = 65536;
// Hashing runs below the main loop's priority, so a burst of new files
// does not take the CPU from it.
constexpr int kCallbackNice = 10;

bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file that its creator is about to write: it is reported when
// closed after writing. Anything else is complete once it exists (a
// symbolic link, a second hard link to a file).
bool being_written(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool under(const fs::path& p, const fs::path& dir) {
  const std::string& s = p.native();
  const std::string& d = dir.native();
  return s.size() > d.size() && s.compare(0, d.size(), d) == 0 && s[d.size()] == '/';
}

// Notifications on their way from the reader to the callback thread. The
// reader only keeps the kernel's queue drained; hashing, which can take
// long, happens on the callback thread.
struct Outbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<FileChange>> queue;
  bool stop = false;
  FileWatchCallback callback;

  void post(Result<FileChange> change) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(change));
    }
    cv.notify_one();
  }

  void run() {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kCallbackNice);
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stop || !queue.empty(); });
      if (stop) return;
      Result<FileChange> change = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      callback(change);
    }
  }
};

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(UniqueFd ifd, UniqueFd stop_fd, FileWatchCallback cb)
      : ifd_(std::move(ifd)), stop_fd_(std::move(stop_fd)), outbox_(std::make_shared<Outbox>()) {
    outbox_->callback = std::move(cb);
  }

  // Starts both threads. Error: the first that could not start.
  Status start() {
    auto callback_thread = spawn_thread(kCallbackThreadName, [outbox = outbox_] { outbox->run(); });
    if (!callback_thread) return std::move(callback_thread).error();
    callback_thread_ = std::move(*callback_thread);
    auto reader = spawn_thread(kReaderThreadName, [this] { run(); });
    if (!reader) return std::move(reader).error();
    reader_ = std::move(*reader);
    return ok_status();
  }

  ~InotifyWatcher() override {
    if (reader_.joinable()) {
      uint64_t one = 1;
      while (::write(stop_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
      reader_.join();
    }
    {
      std::lock_guard lock(outbox_->mu);
      outbox_->stop = true;
    }
    outbox_->cv.notify_one();
    if (!callback_thread_.joinable()) return;
    if (callback_thread_.get_id() == std::this_thread::get_id()) {
      callback_thread_.detach();  // dropped from its own callback: the thread ends when it returns
    } else {
      callback_thread_.join();
    }
  }

  Status watch_recursive(const fs::path& dir) override {
    std::lock_guard lock(mu_);
    // The root may be a symbolic link to the folder; folders below are
    // entered only as real folders, so a link cycle cannot recurse.
    int wd = ::inotify_add_watch(ifd_.get(), dir.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) return os_error(errno);
    dirs_[wd] = dir;
    roots_.push_back(Root{dir, wd});
    add_children(dir, nullptr);
    return ok_status();
  }

 private:
  struct Root {
    fs::path path;
    int wd;  // -1 while the folder is gone
  };

  // Watches the folder path (not following links) and everything below it;
  // appends the files found to `found` when given. Failures below a root
  // (a folder gone meanwhile, no permission) only leave that folder out.
  void add_tree(const fs::path& path, std::vector<fs::path>* found) {
    int wd = ::inotify_add_watch(ifd_.get(), path.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return;
    dirs_[wd] = path;  // an already watched folder keeps its wd and gets its new path
    add_children(path, found);
  }

  void add_children(const fs::path& dir, std::vector<fs::path>* found) {
    std::error_code ec;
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
      if (it->second == path || under(it->second, path)) {
        ::inotify_rm_watch(ifd_.get(), it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Root* root_of(int wd) {
    for (auto& r : roots_) {
      if (r.wd == wd) return &r;
    }
    return nullptr;
  }

  bool any_root_gone() const {
    for (const auto& r : roots_) {
      if (r.wd < 0) return true;
    }
    return false;
  }

  // A watched folder removed, or moved away (its watch would follow it).
  void lose_root(Root& root) {
    forget_tree(root.path);
    root.wd = -1;
    emit(FileChangeKind::watch_lost, {root.path});
  }

  // A watched folder made again is watched again, and the files already in
  // it are reported as for any folder made while watching.
  void look_for_gone_roots() {
    std::vector<std::pair<fs::path, std::vector<fs::path>>> back;
    {
      std::lock_guard lock(mu_);
      for (auto& root : roots_) {
        if (root.wd >= 0 || !is_dir(root.path)) continue;
        int wd = ::inotify_add_watch(ifd_.get(), root.path.c_str(), kMask | IN_ONLYDIR);
        if (wd < 0) continue;
        root.wd = wd;
        dirs_[wd] = root.path;
        std::vector<fs::path> found;
        add_children(root.path, &found);
        back.emplace_back(root.path, std::move(found));
      }
    }
    for (auto& [path, found] : back) {
      emit(FileChangeKind::watch_restored, {path});
      if (!found.empty()) emit(FileChangeKind::create, std::move(found));
    }
  }

  void emit(FileChangeKind kind, std::vector<fs::path> paths, ModifyKind modify = ModifyKind::any) {
    outbox_->post(FileChange{kind, modify, std::move(paths)});
  }

  void handle(const inotify_event& ev, std::string_view name) {
    if (ev.mask & IN_Q_OVERFLOW) {
      outbox_->post(Error("inotify event queue overflowed"));
      return;
    }
    fs::path path;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    std::vector<fs::path> found;
    bool report_create = false, report_attrib = false;
    {
      std::lock_guard lock(mu_);
      if (ev.mask & (IN_IGNORED | IN_MOVE_SELF)) {
        if (Root* root = root_of(ev.wd)) {
          lose_root(*root);
        } else if (ev.mask & IN_IGNORED) {
          dirs_.erase(ev.wd);
        }
        return;
      }
      auto it = dirs_.find(ev.wd);
      if (it == dirs_.end() || name.empty()) return;  // other events on a watched folder itself
      path = it->second / name;
      if (is_dir && (ev.mask & IN_CREATE)) add_tree(path, &found);
      if (is_dir && (ev.mask & IN_MOVED_TO)) add_tree(path, nullptr);
      if (is_dir && (ev.mask & IN_MOVED_FROM)) forget_tree(path);
      if (ev.mask & IN_CREATE) {
        report_create = is_dir || !being_written(path);
        if (!report_create) {
          if (being_written_.size() >= kMaxBeingWritten) being_written_.clear();
          being_written_.insert(path.native());
        }
      }
      if (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_FROM | IN_DELETE)) being_written_.erase(path.native());
      report_attrib = (ev.mask & IN_ATTRIB) && !being_written_.count(path.native());
    }
    if (report_create) emit(FileChangeKind::create, {path});
    if (!found.empty()) emit(FileChangeKind::create, std::move(found));
    if (ev.mask & IN_CLOSE_WRITE) emit(FileChangeKind::modify, {path}, ModifyKind::content);
    if (report_attrib) emit(FileChangeKind::modify, {path}, ModifyKind::metadata);
    if (ev.mask & IN_MOVED_TO) emit(FileChangeKind::modify, {path}, ModifyKind::rename);
    if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) emit(FileChangeKind::remove, {path});
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ifd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    auto last_look = std::chrono::steady_clock::now();
    for (;;) {
      bool gone;
      {
        std::lock_guard lock(mu_);
        gone = any_root_gone();
      }
      if (gone && std::chrono::steady_clock::now() - last_look >= kLookAgain) {
        look_for_gone_roots();
        last_look = std::chrono::steady_clock::now();
      }
      int rc = ::poll(fds, 2, gone ? static_cast<int>(kLookAgain.count()) : -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        outbox_->post(os_error(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(ifd_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        outbox_->post(os_error(errno));
        return;
      }
      for (ssize_t off = 0; off < n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + off, sizeof ev);
        const char* name = buf + off + sizeof(inotify_event);
        handle(ev, std::string_view(name, ::strnlen(name, ev.len)));
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      }
    }
  }

  UniqueFd ifd_;
  UniqueFd stop_fd_;
  std::shared_ptr<Outbox> outbox_;  // shared with the callback thread, which may outlive the watcher
  std::mutex mu_;
  std::unordered_map<int, fs::path> dirs_;  // watch descriptor → folder path
  std::vector<Root> roots_;
  std::unordered_set<std::string> being_written_;  // paths created and not yet closed after writing
  std::thread callback_thread_;
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> make_inotify_watcher(FileWatchCallback callback) {
  UniqueFd ifd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ifd.valid()) return os_error(errno);
  UniqueFd stop_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop_fd.valid()) return os_error(errno);
  auto watcher = std::make_unique<InotifyWatcher>(std::move(ifd), std::move(stop_fd), std::move(callback));
  if (auto st = watcher->start(); !st) return Error(fmt::format("spawn file watcher thread: {}", st.error()));
  return std::unique_ptr<FileWatcher>(std::move(watcher));
}

}  // namespace corvane
