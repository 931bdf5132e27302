// Files named only once complete and on disk: unnamed (O_TMPFILE) where the
// file system has them, through a hidden sibling otherwise.
#include "base/file_io.h"
#include "fakes/file_size_limit.h"
#include "fakes/recording_durability.h"
#include "fakes/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Sorted so that comparisons do not depend on directory order; hidden dot-files are listed too,
// which is how a leftover sibling gets seen.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every test runs twice; the parameter is passed to StagedFile::create to choose an unnamed file
// (true) or the hidden sibling (false).
class StagedFileTest : public ::testing::TestWithParam<bool> {
 protected:
  bool unnamed() const { return GetParam(); }
  Result<StagedFile> create() { return StagedFile::create(path_, hidden_, 0644, unnamed()); }
  // The entries expected while a file is staged: none for an unnamed file, the hidden sibling
  // otherwise.
  std::vector<std::string> only_the_sibling_if_named() const {
    if (unnamed()) return {};
    return {".receipt.pdf.tmp"};
  }

  testing::TempDir dir_{"corvane-staged"};
  fs::path path_ = dir_ / "receipt.pdf";
  fs::path hidden_ = dir_ / ".receipt.pdf.tmp";
};

// Gives test names an Unnamed or HiddenSibling suffix in place of the parameter's index.
INSTANTIATE_TEST_SUITE_P(Naming, StagedFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "HiddenSibling"; });

TEST_P(StagedFileTest, NamedOnlyOnceSyncedAndTheFolderAfter) {
  auto file = create();
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file->unnamed(), unnamed());
  ASSERT_TRUE(write_all(file->fd(), "whole").ok());
  // While it is written, only the sibling shows, and only without unnamed files.
  EXPECT_EQ(names_in(dir_.path()), only_the_sibling_if_named());

  testing::RecordingDurability durability;
  std::vector<bool> named_at_sync;
  // Runs at each sync and records whether the final name exists yet, which shows the order of
  // syncing against naming.
  durability.on_sync = [&](const std::string&) { named_at_sync.push_back(fs::exists(path_)); };
  ASSERT_TRUE(file->commit(durability).ok());
  EXPECT_EQ(testing::slurp(path_), "whole");
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("receipt.pdf"));
  const auto calls = durability.calls();
  // There are exactly two syncs: first the file data (a path inside the directory), then the
  // directory itself, once the name exists.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("data " + dir_.path().string() + "/")) << calls[0];
  EXPECT_EQ(calls[1], "dir " + dir_.path().string());
  EXPECT_THAT(named_at_sync, ElementsAre(false, true)) << "the data is on disk before the name";
}

TEST_P(StagedFileTest, ReplacesAFileOfItsNameOrKeepsIt) {
  testing::spit(path_, "old");
  for (bool keep : {true, false}) {
    auto file = create();
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(write_all(file->fd(), "new").ok());
    const Status st = file->commit(system_durability(), keep);
    // With keep set, commit does not replace an existing file and fails with EEXIST, leaving "old"
    // and no staged entry; keep runs first so "old" is still there to keep.
    EXPECT_EQ(st.ok(), !keep);
    if (keep) {
      EXPECT_EQ(st.error().message, os_error(EEXIST).message);
    }
    EXPECT_EQ(testing::slurp(path_), keep ? "old" : "new");
    EXPECT_THAT(names_in(dir_.path()), ElementsAre("receipt.pdf"));
  }
}

TEST_P(StagedFileTest, AFailedSyncOrADropLeavesNothing) {
  {
    auto dropped = create();
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(write_all(dropped->fd(), "half").ok());
  }
  // Destroying an uncommitted StagedFile removes what it staged, the sibling included.
  EXPECT_TRUE(names_in(dir_.path()).empty());

  auto file = create();
  ASSERT_TRUE(file.ok());
  testing::RecordingDurability failing;
  // Makes the recorder fail the data sync that matches this directory; commit must return EIO and
  // give the file no name.
  failing.fail_data_of = dir_.path().string();
  const Status st = file->commit(failing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, os_error(EIO).message);
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// A kill before the name is given: an unnamed file goes with the process;
// the hidden sibling stays, for its owner to remove (and a stale one is
// replaced by the next file).
TEST_P(StagedFileTest, AKilledWriterLeavesNothingUnnamedAndOnlyTheSiblingOtherwise) {
  using testing::OnFileSizeLimit;
  // The body kills itself after writing, so no destructor or cleanup runs; RLIM_INFINITY means
  // only the signal ends it, and the helper reports how it ended.
  const std::string outcome = testing::under_file_size_limit(RLIM_INFINITY, OnFileSizeLimit::kill_the_child, [&] {
    auto file = create();
    if (!file || !write_all(file->fd(), "half").ok()) return std::string("no file");
    ::raise(SIGKILL);
    return std::string("not killed");
  });
  EXPECT_EQ(outcome, "killed by signal " + std::to_string(SIGKILL));
  EXPECT_EQ(names_in(dir_.path()), only_the_sibling_if_named());

  // A fresh create succeeds over the stale sibling the killed writer left, and commit leaves only
  // the final name.
  auto file = create();
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(write_all(file->fd(), "whole").ok());
  ASSERT_TRUE(file->commit(system_durability()).ok());
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("receipt.pdf"));
}

}  // namespace
}  // namespace corvane
