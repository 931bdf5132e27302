#include "agent/data_paths.h"

#include "agent/temp_home.h"
#include "platform/freedesktop/xdg_user_dirs.h"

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
    if (saved_)
      setenv("HOME", saved_->c_str(), 1);
    else
      unsetenv("HOME");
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

TEST(DataPaths, CreatesAPrivateDataFolderUnderTheDataHome) {
  TempDir home;
  mode_t old = umask(022);
  auto paths = data_paths_for(home.path());
  ASSERT_TRUE(paths.ok()) << paths.error().message;
  fs::path data = home.path() / ".local/share/Corvane";
  EXPECT_EQ(paths->data_dir, data);
  EXPECT_EQ(paths->signing_key, data / "signing.key");
  EXPECT_EQ(paths->receipts_log, data / "receipts.log");
  EXPECT_EQ(paths->identity, data / "identity.json");
  EXPECT_EQ(paths->sessions_dir, data / "sessions");
  EXPECT_EQ(paths->lock, data / "corvane.lock");
  for (const fs::path& dir : {data, home.path() / ".local/share", home.path() / ".local"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_TRUE(data_paths_for(home.path()).ok());  // an existing folder is fine
  EXPECT_EQ(data_dir_exposure(data), std::nullopt);

  // XDG_DATA_HOME when absolute; a relative one is ignored.
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  EXPECT_EQ(data_paths_for(home.path())->data_dir, home.path() / "data/Corvane");
  EXPECT_EQ(data_paths_for(std::nullopt)->data_dir, home.path() / "data/Corvane") << "no home needed then";
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(data_paths_for(home.path())->data_dir, data);
  unsetenv("XDG_DATA_HOME");
  umask(old);

  // A folder made or left open to others is said, not changed.
  chmod(data.c_str(), 0755);
  EXPECT_EQ(data_dir_exposure(data), "data dir is open to other users (mode 0755) — chmod 700 " + data.string() +
                                         " keeps the signing key and the record private");
}

TEST(DataPaths, UserDirsNameTheDocumentsAndDesktopFolders) {
  TempDir home;
  const fs::path h = home.path();
  struct Case {
    std::string file;
    std::optional<fs::path> documents, desktop;
  } cases[] = {
      {"# written by "
       "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       h / "Dokumente", h / "Schreibtisch"},
      {"  XDG_DOCUMENTS_DIR = \"/srv/Akten \\\"neu\\\"\"\nXDG_DESKTOP_DIR=\"$HOME/\"\n", fs::path("/srv/Akten \"neu\""),
       std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B/\"\nXDG_DESKTOP_DIR=relative\n", h / "B",
       std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"~/Docs\"\nXDG_DESKTOP_DIR=\"Desk\"\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::spit(h / ".config/user-dirs.dirs", c.file);
    EXPECT_EQ(xdg_user_dir(h, "XDG_DOCUMENTS_DIR"), c.documents) << c.file;
    EXPECT_EQ(xdg_user_dir(h, "XDG_DESKTOP_DIR"), c.desktop) << c.file;
  }
  fs::remove(h / ".config/user-dirs.dirs");
  EXPECT_EQ(xdg_user_dir(h, "XDG_DOCUMENTS_DIR"), std::nullopt);
  // The folders fall back to ~/Documents and ~/Desktop.
  EXPECT_EQ(documents_dir(), h / "Documents");
  EXPECT_EQ(desktop_dir(), h / "Desktop");
  DataPaths paths;
  paths.data_dir = h / "data";
  EXPECT_EQ(receipt_output_dir(paths), h / "Desktop");
  testing::spit(h / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  EXPECT_EQ(receipt_output_dir(paths), h / "Bureau");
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
      {"/a/..", std::nullopt},           {"/", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_file_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace corvane
