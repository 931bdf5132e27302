// The agent's modules as the loader finds them: the build tree's, loaded
// and called through their tables; and each way a module can be missing
// or wrong, told with the file and why.
#include "base/module_loader.h"

#include "agent/temp_home.h"
#include "platform/atspi/atspi_module.h"
#include "platform/x11/x11_module.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The modules the build put under lib/corvane of the build directory.
const fs::path kBuiltModules = fs::path(CORVANE_BUILD_DIR) / "lib/corvane";

TEST(ModuleLoader, TheBuiltModulesLoadAndAnswerThroughTheirTables) {
  auto atspi =
      load_module<atspi::ModuleApi>(kBuiltModules, atspi::kModuleFile, atspi::kModuleEntry, atspi::kModuleInterface);
  ASSERT_TRUE(atspi) << atspi.error().display_chain();
  // It starts true, so the check after the call shows the call wrote it.
  bool no_tree = true;
  EXPECT_EQ((*atspi)->front_tab_address(0, BrowserFamily::chromium, 100ms, &no_tree), std::nullopt);
  EXPECT_FALSE(no_tree);

  auto x11 = load_module<x11::ModuleApi>(kBuiltModules, x11::kModuleFile, x11::kModuleEntry, x11::kModuleInterface);
  ASSERT_TRUE(x11) << x11.error().display_chain();
  ::unsetenv("DISPLAY");
  PasteCaptureReason why;
  // The atspi module's front_tab_address is handed from its table straight to the x11 module.
  EXPECT_EQ((*x11)->open_desktop(&why, (*atspi)->front_tab_address, false), nullptr);
  EXPECT_TRUE(why.detail.starts_with("no X server answers at DISPLAY= (")) << why.detail;
}

TEST(ModuleLoader, AMissingOrWrongModuleIsToldWithItsFileAndWhy) {
  testing::TempDir dir("corvane-modules");
  // 256 bytes of 'x' are no ELF file, so loading fails on the header. The copied atspi library is
  // real, so it can be asked for the wrong entry or the wrong version.
  testing::spit(dir / "corvane-x11.so", std::string(256, 'x'));
  fs::copy_file(kBuiltModules / atspi::kModuleFile, dir / "corvane-atspi.so");
  const std::string in = dir.path().string() + "/";
  struct Case {
    const char* what;
    const char* file;
    const char* entry;
    unsigned version;
    std::string error;
  };
  // Every expected error starts with the directory path and the file name; the texts are compared
  // as formatted with {:#}.
  const Case cases[] = {
      {"missing", "corvane-none.so", "corvane_none_module", 1,
       in + "corvane-none.so: cannot open shared object file: No such file or directory"},
      {"not a library", "corvane-x11.so", x11::kModuleEntry, x11::kModuleInterface,
       in + "corvane-x11.so: invalid ELF header"},
      {"another module", "corvane-atspi.so", x11::kModuleEntry, x11::kModuleInterface,
       in + "corvane-atspi.so: undefined symbol: corvane_x11_module"},
      {"another version", "corvane-atspi.so", atspi::kModuleEntry, atspi::kModuleInterface + 1,
       in + "corvane-atspi.so was built for another version of Corvane"},
  };
  for (const auto& c : cases) {
    // Every case loads as atspi::ModuleApi; only the file, entry symbol and version differ.
    auto loaded = load_module<atspi::ModuleApi>(dir.path(), c.file, c.entry, c.version);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(fmt::format("{:#}", loaded.error()), c.error) << c.what;
  }
}

}  // namespace
}  // namespace corvane
