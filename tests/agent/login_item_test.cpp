#include "agent/login_item.h"
#include "agent/temp_home.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

const fs::path kBundleExe = "/Applications/Corvane & Co <β>.app/Contents/MacOS/corvane-agent";

TEST(LoginItem, PropertyListIsExactWithTheEscapedPath) {
  EXPECT_EQ(login_item_plist(kBundleExe),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>ai.quendrel.corvane</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array><string>/Applications/Corvane &amp; Co &lt;β&gt;.app/Contents/MacOS/corvane-agent</string></array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>ProcessType</key><string>Interactive</string>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_NE(login_item_plist(fs::path("/x/\xff.app/Contents/MacOS/a")).find("/x/\xef\xbf\xbd.app"), std::string::npos);
}

TEST(LoginItem, AppBundleDetection) {
  EXPECT_TRUE(is_running_from_app_bundle(kBundleExe));
  EXPECT_FALSE(is_running_from_app_bundle(fs::path("/usr/local/bin/corvane-agent")));
  EXPECT_FALSE(is_running_from_app_bundle(fs::path("/x/\xff.app/Contents/MacOS/a")));
  EXPECT_FALSE(is_running_from_app_bundle(std::nullopt));
}

TEST(LoginItem, FirstStartFromABundleInstallsOnceAndWritesTheMarker) {
  testing::TempHome home;
  fs::create_directories(home.data_dir());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(configure_login_item_at_startup(home.data_dir(), kBundleExe));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvane-agent] start-at-login: enabled (first run)\n");
  const fs::path plist = home.path() / "Library/LaunchAgents/ai.quendrel.corvane.plist";
  EXPECT_EQ(slurp(plist), login_item_plist(kBundleExe));
  EXPECT_EQ(slurp(home.data_dir() / ".login_item_configured"), "1");

  // Removed by the user: a later start does not put it back.
  fs::remove(plist);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(configure_login_item_at_startup(home.data_dir(), kBundleExe));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(plist));
}

TEST(LoginItem, FailedFirstInstallPrintsItsLineAndIsNotRetried) {
  testing::TempHome home;
  fs::create_directories(home.data_dir());
  testing::spit(home.path() / "Library/LaunchAgents", "a file where the folder belongs");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(configure_login_item_at_startup(home.data_dir(), kBundleExe));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] start-at-login: could not enable — create ~/Library/LaunchAgents: Not a directory\n");
  EXPECT_EQ(slurp(home.data_dir() / ".login_item_configured"), "1");
  fs::remove(home.path() / "Library/LaunchAgents");
  EXPECT_FALSE(configure_login_item_at_startup(home.data_dir(), kBundleExe));
  EXPECT_FALSE(fs::exists(home.path() / "Library/LaunchAgents"));
}

TEST(LoginItem, OutsideABundleNoInstallNoMarkerButTheStateIsRead) {
  testing::TempHome home;
  fs::create_directories(home.data_dir());
  const fs::path bare = "/usr/local/bin/corvane-agent";
  EXPECT_FALSE(configure_login_item_at_startup(home.data_dir(), bare));
  EXPECT_FALSE(fs::exists(home.data_dir() / ".login_item_configured"));
  ASSERT_TRUE(install_login_item(bare).ok());
  EXPECT_TRUE(configure_login_item_at_startup(home.data_dir(), bare));
}

TEST(LoginItem, ToggleFollowsTheFileItself) {
  testing::TempHome home;
  const fs::path exe = "/usr/local/bin/corvane-agent";
  const fs::path plist = home.path() / "Library/LaunchAgents/ai.quendrel.corvane.plist";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(toggle_login_item(exe), std::optional<bool>(true));
  EXPECT_TRUE(fs::exists(plist));
  EXPECT_EQ(toggle_login_item(exe), std::optional<bool>(false));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(toggle_login_item(std::nullopt), std::nullopt) << "no executable path: nothing happens";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] start-at-login: enabled\n[corvane-agent] start-at-login: disabled\n");
  EXPECT_FALSE(fs::exists(plist));
}

TEST(LoginItem, ToggleFailuresCarryTheirContext) {
  testing::TempHome home;
  testing::spit(home.path() / "Library/LaunchAgents", "not a folder");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(toggle_login_item(fs::path("/bin/a")), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] start-at-login toggle failed: create ~/Library/LaunchAgents: Not a directory\n");
}

}  // namespace
}  // namespace corvane
