/*
 * Tests the start-at-login logic over a freedesktop autostart entry.
 * is_running_from_installed_copy decides from the executable path. configure_login_item_at_startup
 * installs the entry on an installed copy's first start and writes a marker, so neither success
 * nor failure is repeated; otherwise it only reports whether the entry exists. toggle_login_item
 * creates or removes the entry where XDG_CONFIG_HOME points and prints each result or failure,
 * with its context, to stderr.
 */
#include "agent/start_at_login.h"

#include "agent/temp_home.h"
#include "platform/freedesktop/autostart_login_item.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// The path the installed copy is expected to run from.
const fs::path kInstalled = installed_bin_dir() / "corvane-agent";

TEST(LoginItem, InstalledCopyDetection) {
  struct Case {
    std::optional<fs::path> exe;
    bool installed;
  } cases[] = {
      {kInstalled, true},
      {installed_bin_dir() / "../bin/corvane-agent", true},
      {fs::path(CORVANE_BUILD_DIR) / "src/corvane-agent", false},
      {installed_bin_dir() / "sub/corvane-agent", false},
      {installed_bin_dir() / "\xff", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_running_from_installed_copy(c.exe), c.installed) << (c.exe ? c.exe->string() : "none");
  }
}

TEST(LoginItem, FirstStartOfAnInstalledCopyInstallsOnceAndWritesTheMarker) {
  testing::TempHome home;
  AutostartLoginItem item;
  fs::create_directories(home.data_dir());
  ::testing::internal::CaptureStderr();
  // true: the entry exists after this start.
  EXPECT_TRUE(configure_login_item_at_startup(item, home.data_dir(), kInstalled));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvane-agent] start-at-login: enabled (first run)\n");
  const fs::path entry = home.path() / ".config/autostart/ai.quendrel.corvane.desktop";
  EXPECT_EQ(slurp(entry), *desktop_entry(kInstalled));
  // The marker holds "1" once the first-run install has been tried.
  EXPECT_EQ(slurp(home.data_dir() / ".login_item_configured"), "1");

  // Removed by the user: a later start does not put it back.
  fs::remove(entry);
  ::testing::internal::CaptureStderr();
  // The marker is present, so a missing entry counts as the user's choice: nothing is printed or
  // reinstalled.
  EXPECT_FALSE(configure_login_item_at_startup(item, home.data_dir(), kInstalled));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(entry));
}

TEST(LoginItem, FailedFirstInstallPrintsItsLineAndIsNotRetried) {
  testing::TempHome home;
  AutostartLoginItem item;
  fs::create_directories(home.data_dir());
  // A file where the autostart folder belongs makes creating the entry fail.
  testing::spit(home.path() / ".config/autostart", "a file where the folder belongs");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(configure_login_item_at_startup(item, home.data_dir(), kInstalled));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvane-agent] start-at-login: could not enable — create " +
                                                          (home.path() / ".config/autostart").string() +
                                                          ": Not a directory\n");
  // The marker is written even after a failure, so the next call makes no new attempt and creates
  // no folder.
  EXPECT_EQ(slurp(home.data_dir() / ".login_item_configured"), "1");
  fs::remove(home.path() / ".config/autostart");
  EXPECT_FALSE(configure_login_item_at_startup(item, home.data_dir(), kInstalled));
  EXPECT_FALSE(fs::exists(home.path() / ".config/autostart"));
}

TEST(LoginItem, OutsideAnInstallNoInstallNoMarkerButTheStateIsRead) {
  testing::TempHome home;
  AutostartLoginItem item;
  fs::create_directories(home.data_dir());
  const fs::path built = fs::path(CORVANE_BUILD_DIR) / "src/corvane-agent";
  // A build-tree binary installs nothing and writes no marker.
  EXPECT_FALSE(configure_login_item_at_startup(item, home.data_dir(), built));
  EXPECT_FALSE(fs::exists(home.data_dir() / ".login_item_configured"));
  ASSERT_TRUE(item.install(built).ok());
  // The state is still read from the entry itself, so a manual install reports true.
  EXPECT_TRUE(configure_login_item_at_startup(item, home.data_dir(), built));
}

TEST(LoginItem, ToggleFollowsTheFileItselfUnderXdgConfigHome) {
  testing::TempHome home;
  AutostartLoginItem item;
  ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
  const fs::path exe = "/usr/local/bin/corvane-agent";
  const fs::path entry = home.path() / "cfg/autostart/ai.quendrel.corvane.desktop";
  ::testing::internal::CaptureStderr();
  // The first toggle creates the entry and reports true; the second removes it and reports false.
  EXPECT_EQ(toggle_login_item(item, exe), std::optional<bool>(true));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(toggle_login_item(item, exe), std::optional<bool>(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(toggle_login_item(item, std::nullopt), std::nullopt) << "no executable path: nothing happens";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] start-at-login: enabled\n[corvane-agent] start-at-login: disabled\n");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(LoginItem, ToggleFailuresCarryTheirContext) {
  testing::TempHome home;
  AutostartLoginItem item;
  testing::spit(home.path() / ".config/autostart", "not a folder");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(toggle_login_item(item, fs::path("/bin/a")), std::nullopt);
  // A "=" in the path is rejected, because a desktop entry cannot start such a path; the failure
  // is printed and nullopt returned.
  EXPECT_EQ(toggle_login_item(item, fs::path("/bin/a=b")), std::nullopt);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "[corvane-agent] start-at-login toggle failed: create " + (home.path() / ".config/autostart").string() +
          ": Not a directory\n"
          "[corvane-agent] start-at-login toggle failed: /bin/a=b holds \"=\", which a desktop entry cannot start\n");
}

}  // namespace
}  // namespace corvane
