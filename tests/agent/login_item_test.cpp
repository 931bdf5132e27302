#include "agent/login_item.h"
#include "agent/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

const fs::path kInstalled = installed_bin_dir() / "corvane-agent";

TEST(LoginItem, ExecIsQuotedAsDesktopEntriesRequire) {
  struct Case {
    const char* path;
    std::string exec;
  } cases[] = {
      {"/usr/local/bin/corvane-agent", "/usr/local/bin/corvane-agent"},
      {"/opt/My Apps/corvane-agent", R"("/opt/My Apps/corvane-agent")"},
      // Inside quotes " ` $ \ take a backslash, then every backslash is
      // doubled by the string escapes; % is doubled as a field code.
      {R"(/opt/Corvane "Beta"/it's $x\y/50%/`a`)", R"("/opt/Corvane \\"Beta\\"/it's \\$x\\\\y/50%%/\\`a\\`")"},
      {"/opt/100%/a", "/opt/100%%/a"},
      {"/opt/tab\there", "\"/opt/tab\\there\""},
      {"/x/\xff/a", "/x/\xef\xbf\xbd/a"},
  };
  for (const auto& c : cases) {
    auto exec = desktop_exec(c.path);
    ASSERT_TRUE(exec.ok()) << c.path;
    EXPECT_EQ(*exec, c.exec) << c.path;
  }
  auto equal = desktop_exec("/opt/a=b/corvane-agent");
  ASSERT_FALSE(equal.ok());
  EXPECT_EQ(equal.error().message, "/opt/a=b/corvane-agent holds \"=\", which a desktop entry cannot start");
}

TEST(LoginItem, EntryTextIsExactAndValid) {
  testing::TempDir dir;
  const fs::path exe = R"(/opt/Corvane "Beta"/it's here/corvane-agent)";
  auto entry = desktop_entry(exe);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(*entry,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvane\n"
            "Comment=Cryptographic AI-use attestation\n"
            R"(Exec="/opt/Corvane \\"Beta\\"/it's here/corvane-agent")" "\n"
            "Icon=ai.quendrel.corvane\n"
            "Terminal=false\n"
            "Categories=Office;\n");
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) GTEST_SKIP() << "no desktop-file-validate";
  testing::spit(dir / "ai.quendrel.corvane.desktop", *entry);
  const std::string cmd = "desktop-file-validate " + (dir / "ai.quendrel.corvane.desktop").string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "");
}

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
  fs::create_directories(home.data_dir());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(configure_login_item_at_startup(home.data_dir(), kInstalled));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvane-agent] start-at-login: enabled (first run)\n");
  const fs::path entry = home.path() / ".config/autostart/ai.quendrel.corvane.desktop";
  EXPECT_EQ(slurp(entry), *desktop_entry(kInstalled));
  EXPECT_EQ(slurp(home.data_dir() / ".login_item_configured"), "1");

  // Removed by the user: a later start does not put it back.
  fs::remove(entry);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(configure_login_item_at_startup(home.data_dir(), kInstalled));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(entry));
}

TEST(LoginItem, FailedFirstInstallPrintsItsLineAndIsNotRetried) {
  testing::TempHome home;
  fs::create_directories(home.data_dir());
  testing::spit(home.path() / ".config/autostart", "a file where the folder belongs");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(configure_login_item_at_startup(home.data_dir(), kInstalled));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvane-agent] start-at-login: could not enable — create " +
                                                          (home.path() / ".config/autostart").string() +
                                                          ": Not a directory\n");
  EXPECT_EQ(slurp(home.data_dir() / ".login_item_configured"), "1");
  fs::remove(home.path() / ".config/autostart");
  EXPECT_FALSE(configure_login_item_at_startup(home.data_dir(), kInstalled));
  EXPECT_FALSE(fs::exists(home.path() / ".config/autostart"));
}

TEST(LoginItem, OutsideAnInstallNoInstallNoMarkerButTheStateIsRead) {
  testing::TempHome home;
  fs::create_directories(home.data_dir());
  const fs::path built = fs::path(CORVANE_BUILD_DIR) / "src/corvane-agent";
  EXPECT_FALSE(configure_login_item_at_startup(home.data_dir(), built));
  EXPECT_FALSE(fs::exists(home.data_dir() / ".login_item_configured"));
  ASSERT_TRUE(install_login_item(built).ok());
  EXPECT_TRUE(configure_login_item_at_startup(home.data_dir(), built));
}

TEST(LoginItem, ToggleFollowsTheFileItselfUnderXdgConfigHome) {
  testing::TempHome home;
  ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
  const fs::path exe = "/usr/local/bin/corvane-agent";
  const fs::path entry = home.path() / "cfg/autostart/ai.quendrel.corvane.desktop";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(toggle_login_item(exe), std::optional<bool>(true));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(toggle_login_item(exe), std::optional<bool>(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(toggle_login_item(std::nullopt), std::nullopt) << "no executable path: nothing happens";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] start-at-login: enabled\n[corvane-agent] start-at-login: disabled\n");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(LoginItem, ToggleFailuresCarryTheirContext) {
  testing::TempHome home;
  testing::spit(home.path() / ".config/autostart", "not a folder");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(toggle_login_item(fs::path("/bin/a")), std::nullopt);
  EXPECT_EQ(toggle_login_item(fs::path("/bin/a=b")), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] start-at-login toggle failed: create " + (home.path() / ".config/autostart").string() +
                ": Not a directory\n"
                "[corvane-agent] start-at-login toggle failed: /bin/a=b holds \"=\", which a desktop entry cannot start\n");
}

}  // namespace
}  // namespace corvane
