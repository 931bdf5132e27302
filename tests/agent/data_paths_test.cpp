/*
 * Tests for locating the agent's folders: the home folder, the data folder under XDG_DATA_HOME or
 * ~/.local/share, the Documents and Desktop folders named in user-dirs.dirs, and the file helpers
 * used for data files. Each test works in temporary folders from TempHome. HomeEnv restores HOME,
 * and the tests that set XDG_DATA_HOME unset it again. The longest test builds one layout per case
 * and checks that data_paths_for either takes the data folder or refuses with an exact message and
 * leaves no Corvane folder behind.
 */
#include "agent/data_paths.h"

#include "agent/temp_home.h"
#include "platform/freedesktop/xdg_user_dirs.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using TempDir = corvane::testing::TempHome;

// Restores HOME after a test that changes it.
class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembers whether HOME was set at all, so TearDown can tell an unset HOME from an empty one.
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
  // An empty HOME is treated like an unset one, and both fall back to the account's passwd entry.
  // A non-empty value is taken as is, even when that folder does not exist.
  setenv("HOME", "", 1);
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
  unsetenv("HOME");
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
  setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(home_dir(), fs::path("/somewhere/else"));
}

TEST(DataPaths, CreatesAPrivateDataFolderUnderTheDataHome) {
  TempDir home;
  // A umask of 022 would leave new folders at 0755. The checks below expect 0700 for the data
  // folder and for the .local and .local/share folders made on the way, so data_paths_for must set
  // the mode itself.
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
  // A folder at 0700 raises no exposure warning.
  EXPECT_EQ(data_dir_exposure(data), std::nullopt);

  // XDG_DATA_HOME when absolute; a relative one is ignored.
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  EXPECT_EQ(data_paths_for(home.path())->data_dir, home.path() / "data/Corvane");
  // An absolute XDG_DATA_HOME is enough on its own, so a missing home is no error then.
  EXPECT_EQ(data_paths_for(std::nullopt)->data_dir, home.path() / "data/Corvane") << "no home needed then";
  setenv("XDG_DATA_HOME", "relative/data", 1);
  // A relative XDG_DATA_HOME falls back to ~/.local/share.
  EXPECT_EQ(data_paths_for(home.path())->data_dir, data);
  unsetenv("XDG_DATA_HOME");
  // umask is restored before the chmod below, which sets the mode directly anyway.
  umask(old);

  // A folder made or left open to others is said, not changed.
  chmod(data.c_str(), 0755);
  // The exposure is reported as text with the octal mode, and the folder keeps mode 0755.
  EXPECT_EQ(data_dir_exposure(data), "data dir is open to other users (mode 0755) — chmod 700 " + data.string() +
                                         " keeps the signing key and the record private");
}

TEST(DataPaths, UserDirsNameTheDocumentsAndDesktopFolders) {
  TempDir home;
  const fs::path h = home.path();
  // The cases cover $HOME expansion, whitespace around the key and the equals sign, and escaped
  // quotes in an absolute path. They also cover $HOME/ alone, which names no folder, and a
  // repeated key whose last value wins with its trailing slash dropped. Unquoted, ~-prefixed and
  // relative values are all ignored.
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
  // Given only a data folder, receipt_output_dir falls back to h/Desktop. It then follows the
  // user-dirs file once that names Bureau, so the file is read again on each call.
  DataPaths paths;
  paths.data_dir = h / "data";
  EXPECT_EQ(receipt_output_dir(paths), h / "Desktop");
  testing::spit(h / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  EXPECT_EQ(receipt_output_dir(paths), h / "Bureau");
}

TEST(DataPaths, FailuresAreFatalWithTheirTexts) {
  // With no home and no XDG_DATA_HOME there is no data folder to derive.
  auto none = data_paths_for(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display_chain(), "no data dir for this platform");

  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // A plain file where home should be makes the path fail with the system's ENOTDIR text.
  auto blocked = data_paths_for(dir.path() / "file");  // "home" is a plain file
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().display_chain(), "Not a directory");
}

// As ssh with the way to ~/.ssh: no folder from the home folder to the data
// folder may be one another user can write, and no link on the way may be
// another user's, so nobody can turn the way once start-up has checked it.
// uid 65534 stands for the other user (chown needs root).
TEST(DataPaths, TheWayToTheDataFolderIsOneNoOtherUserCanTurn) {
  // The uid the agent runs as, named in the expected messages for folders and links owned by
  // another user.
  const uid_t me = ::geteuid();
  const auto refused = [&](const fs::path& folder, const std::string& why) {
    return "bad owner or permissions on " + folder.string() + ": " + why;
  };
  const auto writable = [&](const fs::path& folder, const char* mode) {
    return refused(folder, std::string("group or others can write it (mode ") + mode + ") — chmod go-w " +
                               folder.string() + ", then start again");
  };
  struct Case {
    const char* name;
    // Sets the case up in home h and an outside folder o; gives the
    // expected error, "" when the data folder is taken.
    std::function<std::string(const fs::path& h, const fs::path& o)> plant;
    const char* data_home = nullptr;  // XDG_DATA_HOME under o, when set
  };
  // A case passes when the way is private to the user or sticky like /tmp. It fails on a folder
  // that group or others can write, on a folder or link owned by uid 65534, or on a link loop.
  // Links are followed, so a link into an open folder is refused on that outside folder.
  const Case cases[] = {
      {"a fresh home", [](auto&, auto&) { return ""; }},
      {"~/.local/share writable by all",
       [&](const fs::path& h, auto&) {
         fs::create_directories(h / ".local/share");
         ::chmod((h / ".local/share").c_str(), 0777);
         return writable(h / ".local/share", "0777");
       }},
      {"~/.local writable by the group",
       [&](const fs::path& h, auto&) {
         fs::create_directories(h / ".local");
         ::chmod((h / ".local").c_str(), 0770);
         return writable(h / ".local", "0770");
       }},
      {"the home folder writable by all",
       [&](const fs::path& h, auto&) {
         ::chmod(h.c_str(), 0777);
         return writable(h, "0777");
       }},
      {"another user's ~/.local",
       [&](const fs::path& h, auto&) {
         fs::create_directories(h / ".local");
         EXPECT_EQ(::chown((h / ".local").c_str(), 65534, 65534), 0);
         return refused(h / ".local", fmt::format("owned by uid 65534 (this agent runs as uid {}) — set "
                                                  "XDG_DATA_HOME to a folder of your own, then start again",
                                                  me));
       }},
      {"sticky and writable by all, as /tmp",
       [](const fs::path& h, auto&) {
         fs::create_directories(h / ".local/share");
         ::chmod((h / ".local/share").c_str(), 01777);
         return "";
       }},
      {"a link another user planted in a sticky folder, to a folder of the user's",
       [&](const fs::path& h, auto&) {
         fs::create_directories(h / ".local/share");
         fs::create_directories(h / "mine");
         ::chmod((h / ".local/share").c_str(), 01777);
         fs::create_directory_symlink(h / "mine", h / ".local/share/Corvane");
         EXPECT_EQ(::lchown((h / ".local/share/Corvane").c_str(), 65534, 65534), 0);
         return refused(h / ".local/share/Corvane",
                        fmt::format("a link owned by uid 65534 (this agent runs as uid {}) — remove it, then start "
                                    "again",
                                    me));
       }},
      {"the user's own relative link to a folder of the user's",
       [](const fs::path& h, auto&) {
         fs::create_directories(h / ".local");
         fs::create_directories(h / "elsewhere/share");
         fs::create_directory_symlink("../elsewhere/share", h / ".local/share");
         return "";
       }},
      {"the user's own link into a folder others can write",
       [&](const fs::path& h, const fs::path& o) {
         fs::create_directories(h / ".local");
         fs::create_directories(o / "open/share");
         ::chmod((o / "open").c_str(), 0777);
         fs::create_directory_symlink(o / "open/share", h / ".local/share");
         return writable(o / "open", "0777");
       }},
      {"XDG_DATA_HOME outside home, under a folder others can write",
       [&](auto&, const fs::path& o) {
         fs::create_directories(o / "open");
         ::chmod((o / "open").c_str(), 0777);
         return writable(o / "open", "0777");
       },
       "open/share"},
      {"XDG_DATA_HOME outside home, all the user's", [](auto&, auto&) { return ""; }, "own/share"},
      {"a link to itself",
       [](const fs::path& h, auto&) {
         fs::create_directories(h / ".local");
         fs::create_directory_symlink("share", h / ".local/share");
         return "Too many levels of symbolic links";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, outside;
    const std::string expected = c.plant(home.path(), outside.path());
    // Set just for this call and unset right after, so it does not carry into the next case.
    if (c.data_home) ::setenv("XDG_DATA_HOME", (outside.path() / c.data_home).c_str(), 1);
    auto paths = data_paths_for(home.path());
    ::unsetenv("XDG_DATA_HOME");
    if (expected.empty()) {
      ASSERT_TRUE(paths.ok()) << paths.error().display_chain();
      EXPECT_TRUE(fs::is_directory(paths->data_dir));
      continue;
    }
    ASSERT_FALSE(paths.ok());
    EXPECT_EQ(paths.error().display_chain(), expected);
    // After a refusal no folder named Corvane may exist anywhere. symlink_status keeps a planted
    // link from counting as the folder it points to.
    for (const fs::path& root : {home.path(), outside.path()}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        EXPECT_FALSE(e.path().filename() == "Corvane" && fs::is_directory(e.symlink_status()))
            << "made behind the way refused: " << e.path();
      }
    }
  }
}

TEST(DataPaths, ReplaceFileLeavesNoTemporaryBehind) {
  TempDir dir;
  // The target uses the heartbeat file's name, so the .tmp checked below is the same name the
  // heartbeat tests block.
  fs::path target = dir.path() / "coverage_alive";
  ASSERT_TRUE(replace_file(target, "one").ok());
  ASSERT_TRUE(replace_file(target, "two").ok());
  auto text = read_file(target);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "two");
  EXPECT_FALSE(fs::exists(dir.path() / "coverage_alive.tmp"));
  // A missing parent folder is not created, so the replace fails.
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
  // A trailing slash is ignored, so /a/b/ names b. A path ending in .., the root and the empty
  // path have no plain name.
  for (const auto& c : cases) EXPECT_EQ(plain_file_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace corvane
