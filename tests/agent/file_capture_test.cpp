/*
 * Tests cover file capture: the handler that turns a FileChange into FileSaveRecords sent on a
 * channel, the filter for the agent's receipt file names, and the inotify-backed watcher over the
 * home's Documents and Desktop trees. Each test gets a fresh temp home with both folders. Records
 * are read back either all at once or until a given path shows up, and every record seen is kept
 * so later checks can count them. Captured stderr holds the exact lines the handler and watcher
 * print for unreadable saves, lost folders and skipped directories.
 */
#include "agent/file_capture.h"

#include "agent/temp_home.h"
#include "base/crypto.h"
#include "platform/linux/inotify_watcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::spit;
using corvane::testing::TempHome;
using namespace std::chrono_literals;

// Hex of the SHA-256 of the content, the same form as a record's file_hash.
std::string digest(std::string_view content) { return hex_encode(sha256(content)); }

TEST(FileExtension, LastPartAfterADotThatIsNotFirst) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"Brief.docx", "docx"}, {"Report.DOCX", "DOCX"}, {"archive.tar.gz", "gz"},
               {"name.", ""},          {".bashrc", ""},         {"README", ""}};
  // The extension is the text after the last dot, with case kept. It is empty when the dot ends
  // the name or is only the leading dot, and a name without dots has none.
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
}

class FileEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(docs());
    fs::create_directories(desk());
  }
  fs::path docs() const { return home_.path() / "Documents"; }
  fs::path desk() const { return home_.path() / "Desktop"; }

  // Takes only what is already queued, without waiting.
  std::vector<FileSaveRecord> drain() {
    std::vector<FileSaveRecord> out;
    while (auto r = rx_.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  // Waits up to 5 s for a record of path; every record seen goes to seen_.
  std::optional<FileSaveRecord> wait_for(const fs::path& path) {
    // Polls every 5 ms. Records for other paths are kept in seen_ rather than lost.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto r = rx_.try_recv()) {
        seen_.push_back(*r);
        if (r->path == path) return r;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  TempHome home_;
  // tx_ and rx_ are references into this pair, so it must be declared before them.
  std::pair<Sender<FileSaveRecord>, Receiver<FileSaveRecord>> ch_ = make_channel<FileSaveRecord>();
  Sender<FileSaveRecord>& tx_ = ch_.first;
  Receiver<FileSaveRecord>& rx_ = ch_.second;
  std::vector<FileSaveRecord> seen_;
};

TEST_F(FileEvents, OneRecordPerQualifyingPathWithoutMerging) {
  fs::path brief = docs() / "Brief.docx";
  spit(brief, "hello");
  // before and after bracket the observed_at time of both records.
  auto before = utc_now();
  handle_file_event(FileChange{FileChangeKind::create, ModifyKind::any, {brief}}, tx_);
  handle_file_event(FileChange{FileChangeKind::modify, ModifyKind::content, {brief}}, tx_);
  auto after = utc_now();
  auto records = drain();
  // A create and a content change of the same path give two records; nothing merges them.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.path, brief);
    EXPECT_EQ(r.file_hash, digest("hello"));
    EXPECT_EQ(r.extension, "docx");
    EXPECT_EQ(r.size, 5u);
    EXPECT_GE(r.observed_at, before);
    EXPECT_LE(r.observed_at, after);
  }

  fs::path memo = docs() / "Memo.pdf";
  spit(memo, "m");
  // Of five paths, the hidden name, the missing file and the directory give nothing. Records keep
  // the input order.
  handle_file_event(FileChange{FileChangeKind::modify,
                               ModifyKind::metadata,
                               {docs() / ".DS_Store", memo, docs() / "gone.txt", docs(), brief}},
                    tx_);
  records = drain();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].path, memo);
  EXPECT_EQ(records[1].path, brief);
}

TEST_F(FileEvents, IgnoresErrorsRemovalsAndOtherKinds) {
  fs::path brief = docs() / "Brief.docx";
  spit(brief, "hello");
  handle_file_event(Error("inotify event queue overflowed"), tx_);
  handle_file_event(FileChange{FileChangeKind::remove, ModifyKind::any, {brief}}, tx_);
  handle_file_event(FileChange{FileChangeKind::other, ModifyKind::any, {brief}}, tx_);
  // An error, a removal and the "other" kind each give no record.
  EXPECT_TRUE(drain().empty());

  { auto receiver_gone = std::move(rx_); }
  handle_file_event(FileChange{FileChangeKind::create, ModifyKind::any, {brief}}, tx_);  // no crash
}

// The agent's own receipts are its output, not the user's work; a name that
// only looks like one is a document.
TEST_F(FileEvents, TheAgentsReceiptFilesAreNoSaves) {
  // Only this exact form counts as a receipt name: the prefix, twelve uppercase hexadecimal
  // characters and one ".pdf". Lowercase, dashes, eleven characters, a doubled extension, other
  // text or anything before the prefix all make it a document.
  for (const char* name : {"Corvane-receipt-3F9AC0E1D2B4.pdf", "Corvane-receipt-000000000000.pdf"}) {
    EXPECT_TRUE(is_receipt_file_name(name)) << name;
  }
  for (const char* name :
       {"Corvane-receipt-3f9ac0e1d2b4.pdf", "Corvane-receipt-3F9A-C0E1-D2B4.pdf", "Corvane-receipt-3F9AC0E1D2B.pdf",
        "Corvane-receipt-3F9AC0E1D2B4.pdf.pdf", "Corvane-receipt-notes.pdf", "My Corvane-receipt-3F9AC0E1D2B4.pdf"}) {
    EXPECT_FALSE(is_receipt_file_name(name)) << name;
  }
  const fs::path receipt = desk() / "Corvane-receipt-3F9AC0E1D2B4.pdf",
                 lookalike = desk() / "Corvane-receipt-notes.pdf";
  spit(receipt, "%PDF");
  spit(lookalike, "%PDF");
  // One rename change lists both names, and only the lookalike is recorded.
  handle_file_event(FileChange{FileChangeKind::modify, ModifyKind::rename, {receipt, lookalike}}, tx_);
  auto records = drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, lookalike);
}

// A save that is there but cannot be read is said once, until it reads again.
TEST_F(FileEvents, AnUnreadableSaveIsSaidOnce) {
  const fs::path doc = docs() / "Report.docx";
  // The symlink target exists but is rejected as not on a disk file system, so the save is
  // reported as not recorded.
  fs::create_symlink("/proc/self/pagemap", doc);
  // `unread` remembers which paths were already reported as unreadable.
  UnreadSaves unread;
  const FileChange change{FileChangeKind::modify, ModifyKind::content, {doc}};
  ::testing::internal::CaptureStderr();
  handle_file_event(change, tx_, unread);
  handle_file_event(change, tx_, unread);
  fs::remove(doc);
  handle_file_event(change, tx_, unread);  // gone: no news
  spit(doc, "readable now");
  // Once the file reads, it gives a record and clears the memory. The next unreadable state is
  // therefore reported again, making two lines and one record.
  handle_file_event(change, tx_, unread);
  fs::remove(doc);
  fs::create_symlink("/proc/self/pagemap", doc);
  handle_file_event(change, tx_, unread);
  const std::string line =
      "[corvane-agent] save of " + doc.string() + " not recorded: " + doc.string() + " is not on a disk file system\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(FileEvents, AWatchedFolderGoneAndBackIsSaidOnce) {
  ::testing::internal::CaptureStderr();
  // A lost and a restored watch each print one line and send no record.
  handle_file_event(FileChange{FileChangeKind::watch_lost, ModifyKind::any, {docs()}}, tx_);
  handle_file_event(FileChange{FileChangeKind::watch_restored, ModifyKind::any, {docs()}}, tx_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvane-agent] watch dir gone: " + docs().string() +
                                                          " — watching it again once it reappears\n"
                                                          "[corvane-agent] watching " +
                                                          docs().string() + "\n");
  EXPECT_TRUE(drain().empty());
}

class FileWatcherStart : public FileEvents {};

TEST_F(FileWatcherStart, ReportsSavesAcrossTheWatchedTrees) {
  // watch_dirs yields Documents, then Desktop, under the home.
  EXPECT_EQ(watch_dirs(), (std::vector<fs::path>{docs(), desk()}));
  auto started = start_file_watcher(watch_dirs(), tx_, make_inotify_watcher);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(started->watched, (std::vector<fs::path>{docs(), desk()}));

  spit(docs() / "Brief.docx", "brief text");
  auto r = wait_for(docs() / "Brief.docx");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file_hash, digest("brief text"));
  EXPECT_EQ(r->size, 10u);
  EXPECT_EQ(r->extension, "docx");

  fs::create_directories(docs() / "Matter" / "2026");  // made after the watcher started
  spit(docs() / "Matter" / "2026" / "Note.txt", "n");
  EXPECT_TRUE(wait_for(docs() / "Matter" / "2026" / "Note.txt"));

  // The link points outside the watched trees, and the recorded hash is that of the target's
  // content.
  spit(home_.path() / "elsewhere" / "real.pdf", "target");
  fs::create_symlink(home_.path() / "elsewhere" / "real.pdf", desk() / "link.pdf");
  auto link = wait_for(desk() / "link.pdf");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->file_hash, digest("target"));
}

// Written the way a slow application writes: created, written in two
// parts with a pause between. One record, of the whole content.
TEST_F(FileWatcherStart, ANewDocumentGivesOneRecordOfItsWholeContent) {
  auto started = start_file_watcher(watch_dirs(), tx_, make_inotify_watcher);
  ASSERT_TRUE(started.ok());
  const fs::path doc = docs() / "Slow.docx";
  // O_EXCL makes sure the document is newly created by this open.
  int fd = ::open(doc.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "part one, ", 10), 10);
  spit(docs() / "sentinel.txt", "s");  // its record shows the watcher caught up meanwhile
  ASSERT_TRUE(wait_for(docs() / "sentinel.txt"));
  ASSERT_EQ(::write(fd, "part two", 8), 8);
  ::close(fd);
  auto r = wait_for(doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file_hash, digest("part one, part two"));
  spit(docs() / "sentinel2.txt", "s");
  ASSERT_TRUE(wait_for(docs() / "sentinel2.txt"));
  // Across the whole test the document got exactly one record, so the half-written state was never
  // recorded.
  EXPECT_EQ(std::count_if(seen_.begin(), seen_.end(), [&](const FileSaveRecord& s) { return s.path == doc; }), 1);
}

TEST_F(FileWatcherStart, PassesOverHiddenLockAndFolderNames) {
  auto started = start_file_watcher(watch_dirs(), tx_, make_inotify_watcher);
  ASSERT_TRUE(started.ok());
  for (const char* name : {".DS_Store", "~$Brief.docx", ".~lock.Brief.docx#"}) spit(desk() / name, "x");
  fs::create_directory(desk() / "New Folder");
  spit(desk() / "sentinel.txt", "s");  // notified after all of the above
  ASSERT_TRUE(wait_for(desk() / "sentinel.txt"));
  // The sentinel is the only path recorded: hidden, lock and folder names gave nothing.
  for (const auto& r : seen_) EXPECT_EQ(r.path, desk() / "sentinel.txt");
}

TEST_F(FileWatcherStart, WatchesWhatItCanAndFailsWhenNothingIsLeft) {
  // Without Desktop, start-up skips it with one line and watches Documents alone.
  fs::remove(desk());
  ::testing::internal::CaptureStderr();
  auto started = start_file_watcher(watch_dirs(), tx_, make_inotify_watcher);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] skipping non-existent watch dir: " + desk().string() + "\n");
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->watched, std::vector<fs::path>{docs()});
  spit(docs() / "Still.docx", "s");
  EXPECT_TRUE(wait_for(docs() / "Still.docx"));
  // Drops the first watcher before the second start.
  started->watcher.reset();

  // A plain file where Desktop should be gives "Not a directory". With Documents also gone,
  // start-up fails after listing both folders.
  spit(desk(), "a file where the folder should be");
  fs::remove_all(docs());
  ::testing::internal::CaptureStderr();
  auto none = start_file_watcher(watch_dirs(), tx_, make_inotify_watcher);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] skipping non-existent watch dir: " + docs().string() + "\n" +
                "[corvane-agent] could not watch " + desk().string() + ": Not a directory\n" +
                "[corvane-agent] no folder to watch: looked for " + docs().string() + " and " + desk().string() +
                " — creating either one is enough, then start Corvane again\n");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display_chain(), "none of the requested directories could be watched");
}

}  // namespace
}  // namespace corvane
