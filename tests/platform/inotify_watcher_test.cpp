#include "platform/inotify_watcher.h"

#include "platform/channel.h"

#include <gtest/gtest.h>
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
  static fs::path make() { char t[] = "/tmp/corvane-watch-XXXXXX"; return mkdtemp(t); }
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
  // false after 5 s.
  bool wait_for(FileChangeKind kind, const fs::path& path, ModifyKind modify = ModifyKind::any) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto c = rx_->try_recv()) {
        if (c->kind != kind || (kind == FileChangeKind::modify && c->modify != modify)) continue;
        for (const auto& p : c->paths)
          if (p == path) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TempDir root_;
  std::optional<Receiver<FileChange>> rx_;
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_F(InotifyWatcherTest, TellsTheKindsApart) {
  fs::path file = root_.path / "Brief.docx";
  write_file(file, "draft");
  EXPECT_TRUE(wait_for(FileChangeKind::create, file));
  EXPECT_TRUE(wait_for(FileChangeKind::modify, file, ModifyKind::content));

  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(wait_for(FileChangeKind::modify, file, ModifyKind::metadata));

  TempDir outside;
  fs::path moved_in = root_.path / "Moved.pdf";
  write_file(outside.path / "x.pdf", "pdf");
  fs::rename(outside.path / "x.pdf", moved_in);
  EXPECT_TRUE(wait_for(FileChangeKind::modify, moved_in, ModifyKind::rename));

  fs::remove(file);
  EXPECT_TRUE(wait_for(FileChangeKind::remove, file));
}

TEST_F(InotifyWatcherTest, WatchesFoldersBelowAndFoldersMadeLater) {
  fs::path deep = root_.path / "a" / "b" / "c";
  fs::create_directories(deep);  // made and filled at once: the watcher races the writer
  write_file(deep / "late.txt", "x");
  EXPECT_TRUE(wait_for(FileChangeKind::create, deep / "late.txt"));

  // A renamed folder keeps being watched under its new name.
  fs::rename(root_.path / "a", root_.path / "renamed");
  ASSERT_TRUE(wait_for(FileChangeKind::modify, root_.path / "renamed", ModifyKind::rename));
  fs::path after = root_.path / "renamed" / "b" / "c" / "after.txt";
  write_file(after, "y");
  EXPECT_TRUE(wait_for(FileChangeKind::modify, after, ModifyKind::content));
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

}  // namespace
}  // namespace corvane
