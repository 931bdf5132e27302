#include "agent/data_paths.h"

#include "agent/temp_home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using TempDir = corvane::testing::TempHome;

// Restores HOME after a test that changes it.
class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_) setenv("HOME", saved_->c_str(), 1); else unsetenv("HOME");
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeEnv, EmptyOrUnsetHomeFallsBackToTheAccountsHome) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  setenv("HOME", "", 1);
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
  unsetenv("HOME");
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
  setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(home_dir(), fs::path("/somewhere/else"));
}

TEST(DataPaths, CreatesTheDataFolderWithParentsUnderTheUmask) {
  TempDir home;
  mode_t old = umask(027);
  auto paths = data_paths_for(home.path());
  umask(old);
  ASSERT_TRUE(paths.ok()) << paths.error().message;
  fs::path data = home.path() / "Library/Application Support/Corvane";
  EXPECT_EQ(paths->data_dir, data);
  EXPECT_EQ(paths->signing_key, data / "signing.key");
  EXPECT_EQ(paths->receipts_log, data / "receipts.log");
  EXPECT_EQ(paths->identity, data / "identity.json");
  EXPECT_EQ(paths->sessions_dir, data / "sessions");
  EXPECT_EQ(paths->lock, data / "corvane.lock");
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat((home.path() / "Library").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(data_paths_for(home.path()).ok());  // an existing folder is fine
}

TEST(DataPaths, FailuresAreFatalWithTheirTexts) {
  auto none = data_paths_for(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display_chain(), "no data dir for this platform");

  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto blocked = data_paths_for(dir.path() / "file");  // "home" is a plain file
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().display_chain(), "Not a directory");
}

TEST(DataPaths, ReplaceFileLeavesNoTemporaryBehind) {
  TempDir dir;
  fs::path target = dir.path() / "coverage_alive";
  ASSERT_TRUE(replace_file(target, "one").ok());
  ASSERT_TRUE(replace_file(target, "two").ok());
  auto text = read_file(target);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "two");
  EXPECT_FALSE(fs::exists(dir.path() / "coverage_alive.tmp"));
  EXPECT_FALSE(replace_file(dir.path() / "missing" / "x", "y").ok());
}

TEST(DataPaths, PlainFileNames) {
  struct Case {
    const char* path;
    std::optional<std::string_view> name;
  } cases[] = {
      {"/a/b/Brief.docx", "Brief.docx"}, {"Brief.docx", "Brief.docx"}, {"/a/b/", "b"},
      {"/a/..", std::nullopt},           {"/", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_file_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace corvane
