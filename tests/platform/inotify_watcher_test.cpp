#include "platform/linux/inotify_watcher.h"

#include "base/channel.h"
#include "base/named_thread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path = make();
  ~TempDir() { fs::remove_all(path); }
  static fs::path make() {
    char t[] = "/tmp/corvane-watch-XXXXXX";
    return mkdtemp(t);
  }
};

void write_file(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

class InotifyWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = make_channel<FileChange>();
    rx_.emplace(std::move(rx));
    auto w = make_inotify_watcher([tx = std::move(tx)](const Result<FileChange>& c) {
      if (c) tx.send(*c);
    });
    ASSERT_TRUE(w.ok());
    watcher_ = std::move(w).value();
    ASSERT_TRUE(watcher_->watch_recursive(root_.path).ok());
  }

  // Waits until a change of `kind` (and `modify`, for modify) names `path`;
  // false after 5 s. Every change taken is kept in seen_.
  bool wait_for(FileChangeKind kind, const fs::path& path, ModifyKind modify = ModifyKind::any) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto c = rx_->try_recv()) {
        seen_.push_back(*c);
        if (c->kind != kind || (kind == FileChangeKind::modify && c->modify != modify)) continue;
        for (const auto& p : c->paths)
          if (p == path) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits until path is reported as created or as written.
  bool wait_for_report(const fs::path& path) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto c = rx_->try_recv()) {
        seen_.push_back(*c);
        bool report = c->kind == FileChangeKind::create ||
                      (c->kind == FileChangeKind::modify && c->modify == ModifyKind::content);
        for (const auto& p : c->paths)
          if (report && p == path) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The changes seen so far that name path, as "kind/modify" texts.
  std::vector<std::string> seen_for(const fs::path& path) const {
    std::vector<std::string> out;
    for (const auto& c : seen_) {
      for (const auto& p : c.paths) {
        if (p == path)
          out.push_back(std::to_string(static_cast<int>(c.kind)) + "/" + std::to_string(static_cast<int>(c.modify)));
      }
    }
    return out;
  }
  static std::string content_change() {
    return std::to_string(static_cast<int>(FileChangeKind::modify)) + "/" +
           std::to_string(static_cast<int>(ModifyKind::content));
  }

  TempDir root_;
  std::vector<FileChange> seen_;
  std::optional<Receiver<FileChange>> rx_;
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_F(InotifyWatcherTest, TellsTheKindsApart) {
  fs::path file = root_.path / "Brief.docx";
  write_file(file, "draft");
  EXPECT_TRUE(wait_for(FileChangeKind::modify, file, ModifyKind::content));

  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(wait_for(FileChangeKind::modify, file, ModifyKind::metadata));

  TempDir outside;
  fs::path moved_in = root_.path / "Moved.pdf";
  write_file(outside.path / "x.pdf", "pdf");
  fs::rename(outside.path / "x.pdf", moved_in);
  EXPECT_TRUE(wait_for(FileChangeKind::modify, moved_in, ModifyKind::rename));

  // What is complete once it exists is reported as created.
  fs::create_symlink(moved_in, root_.path / "link.pdf");
  EXPECT_TRUE(wait_for(FileChangeKind::create, root_.path / "link.pdf"));
  fs::create_hard_link(moved_in, root_.path / "hard.pdf");
  EXPECT_TRUE(wait_for(FileChangeKind::create, root_.path / "hard.pdf"));
  fs::create_directory(root_.path / "Folder");
  EXPECT_TRUE(wait_for(FileChangeKind::create, root_.path / "Folder"));

  fs::remove(file);
  EXPECT_TRUE(wait_for(FileChangeKind::remove, file));
}

// A new file must not be hashed while its writer is still at it: written
// in two writes with a pause between, and its mode set half-way, it is
// reported once, when closed.
TEST_F(InotifyWatcherTest, ANewFileIsReportedOnceWrittenNeverWhileBeingWritten) {
  fs::path file = root_.path / "Slow.docx";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "first half, ", 12), 12);
  ASSERT_EQ(::fchmod(fd, 0600), 0);
  // A sentinel written meanwhile shows the watcher has seen the events so far.
  write_file(root_.path / "sentinel", "s");
  ASSERT_TRUE(wait_for(FileChangeKind::modify, root_.path / "sentinel", ModifyKind::content));
  EXPECT_EQ(seen_for(file), std::vector<std::string>{}) << "nothing while it is being written";
  ASSERT_EQ(::write(fd, "second half", 11), 11);
  ::close(fd);
  ASSERT_TRUE(wait_for(FileChangeKind::modify, file, ModifyKind::content));
  EXPECT_EQ(seen_for(file), std::vector<std::string>{content_change()});

  // Later changes of the same file are reported as ever.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_TRUE(wait_for(FileChangeKind::modify, file, ModifyKind::metadata));
}

TEST_F(InotifyWatcherTest, WatchesFoldersBelowAndFoldersMadeLater) {
  fs::path deep = root_.path / "a" / "b" / "c";
  fs::create_directories(deep);  // made and filled at once: the watcher races the writer
  write_file(deep / "late.txt", "x");
  // Found by the scan of the new folder (create) or written after its
  // watch was in place (closed after writing), whichever came first.
  EXPECT_TRUE(wait_for_report(deep / "late.txt"));

  // A renamed folder keeps being watched under its new name.
  fs::rename(root_.path / "a", root_.path / "renamed");
  ASSERT_TRUE(wait_for(FileChangeKind::modify, root_.path / "renamed", ModifyKind::rename));
  fs::path after = root_.path / "renamed" / "b" / "c" / "after.txt";
  write_file(after, "y");
  EXPECT_TRUE(wait_for(FileChangeKind::modify, after, ModifyKind::content));
}

TEST_F(InotifyWatcherTest, AWatchedFolderRemovedOrMovedAwayIsWatchedAgainWhenItIsBack) {
  const fs::path root = root_.path;
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "removed");
    TempDir elsewhere;
    fs::create_directories(root / "sub");
    if (moved) {
      fs::rename(root, elsewhere.path / "old");
    } else {
      fs::remove_all(root);
    }
    ASSERT_TRUE(wait_for(FileChangeKind::watch_lost, root));
    if (moved) {
      // Its watch must not follow it and name its files by the old path.
      write_file(elsewhere.path / "old" / "sub" / "stray.txt", "x");
    }
    fs::create_directories(root / "made-with-it");
    write_file(root / "made-with-it" / "first.txt", "1");  // may land before the folder is watched again
    ASSERT_TRUE(wait_for(FileChangeKind::watch_restored, root));
    EXPECT_TRUE(wait_for_report(root / "made-with-it" / "first.txt"));
    write_file(root / "later.txt", "2");
    EXPECT_TRUE(wait_for(FileChangeKind::modify, root / "later.txt", ModifyKind::content));
    EXPECT_TRUE(seen_for(root / "sub" / "stray.txt").empty());
    fs::remove_all(root / "made-with-it");
    fs::remove(root / "later.txt");
  }
}

TEST(InotifyWatcher, RefusesMissingFoldersAndFilesWithTheSystemText) {
  auto w = make_inotify_watcher([](const Result<FileChange>&) {});
  ASSERT_TRUE(w.ok());
  TempDir dir;
  write_file(dir.path / "plain", "x");
  auto missing = (*w)->watch_recursive(dir.path / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory");
  auto file = (*w)->watch_recursive(dir.path / "plain");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message, "Not a directory");
}

TEST(InotifyWatcher, RunsOnANamedThreadAndStopsCleanlyWhenDropped) {
  TempDir dir;
  std::atomic<int> calls{0};
  auto w = make_inotify_watcher([&](const Result<FileChange>&) { ++calls; });
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->watch_recursive(dir.path).ok());

  bool named = false;  // the thread names itself as it starts
  for (int i = 0; i < 200 && !named; ++i, std::this_thread::sleep_for(5ms)) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      named = named || comm == "corvane-file-wa";
    }
  }
  EXPECT_TRUE(named);

  w->reset();  // joins the thread
  int before = calls.load();
  write_file(dir.path / "after-drop.txt", "x");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), before);
}

TEST(InotifyWatcher, AThreadThatCannotStartIsAnErrorAndLeavesNothingBehind) {
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_descriptors();
  for (ThreadName thread : {ThreadName("corvane-file-watcher"), ThreadName("corvane-file-hasher")}) {
    RefuseThreadStarts refuse(thread);
    auto w = make_inotify_watcher([](const Result<FileChange>&) {});
    ASSERT_FALSE(w.ok()) << thread.name();
    EXPECT_EQ(w.error().message, "spawn file watcher thread: Resource temporarily unavailable");
    EXPECT_EQ(open_descriptors(), before) << thread.name() << ": the inotify and stop descriptors are closed";
  }
}

}  // namespace
}  // namespace corvane
