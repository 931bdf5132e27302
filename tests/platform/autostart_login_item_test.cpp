#include "platform/freedesktop/autostart_login_item.h"

#include "agent/temp_home.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(AutostartLoginItem, ExecIsQuotedAsDesktopEntriesRequire) {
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

TEST(AutostartLoginItem, EntryTextIsExactAndValid) {
  testing::TempDir dir;
  const fs::path exe = R"(/opt/Corvane "Beta"/it's here/corvane-agent)";
  auto entry = desktop_entry(exe);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(*entry,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvane\n"
            "Comment=Cryptographic AI-use attestation\n"
            R"(Exec="/opt/Corvane \\"Beta\\"/it's here/corvane-agent")"
            "\n"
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

}  // namespace
}  // namespace corvane
