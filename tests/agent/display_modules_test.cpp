// A copy of the agent with its display modules beside it (../lib/corvane),
// as an installed copy has them: found there and used; missing or broken,
// the agent runs as without a display and says why in one line.
#include "agent/agent_process.h"
#include "agent/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;

const fs::path kAgent = CORVANE_AGENT_EXE;
const fs::path kBuiltModules = fs::path(CORVANE_BUILD_DIR) / "lib/corvane";

// Lines of text that mention word.
size_t lines_with(const std::string& text, std::string_view word) {
  size_t n = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    n += std::string_view(text).substr(start, end - start).find(word) != std::string_view::npos;
    start = end + 1;
  }
  return n;
}

TEST(DisplayModules, FoundBesideTheAgentOrToldOnceWhyNot) {
  testing::TempHome home;
  testing::prepare_agent_home(home);
  testing::TempDir copy("corvane-copy");
  fs::create_directories(copy / "bin");
  fs::copy_file(kAgent, copy / "bin/corvane-agent");
  const fs::path modules = copy / "lib/corvane";
  const std::string x11_module = (modules / "corvane-x11.so").string();
  const std::string no_module = ": cannot open shared object file: No such file or directory";
  // The paste observer's line when the loader refused the X11 module, saying `why`.
  const auto not_loaded = [&](const std::string& why) {
    return "DISABLED — the X11 desktop module could not be loaded (" + x11_module + why +
           "). Copies-only mode, no receipts; to capture pastes, reinstall Corvane.\n";
  };

  struct Case {
    const char* what;
    std::function<void()> lay_out;
    std::vector<std::string> env;
    std::string startup;  // the paste observer's line, from "DISABLED — "
  };
  const Case cases[] = {
      {"no modules", [] {}, {"DISPLAY=:987"}, not_loaded(no_module)},
      {"no modules, on Wayland", [] {}, {"DISPLAY=:987", "WAYLAND_DISPLAY=wayland-0"}, not_loaded(no_module)},
      {"a module that is no library",
       [&] {
         fs::create_directories(modules);
         testing::spit(modules / "corvane-x11.so", std::string(256, '#'));
       },
       {"DISPLAY=:987"},
       not_loaded(": invalid ELF header")},
      {"the other module in its place",
       [&] {
         fs::copy_file(kBuiltModules / "corvane-atspi.so", modules / "corvane-x11.so",
                       fs::copy_options::overwrite_existing);
       },
       {"DISPLAY=:987"},
       not_loaded(": undefined symbol: corvane_x11_module")},
      // The module's own words: it was loaded, and found no server.
      {"the module beside it",
       [&] {
         fs::copy_file(kBuiltModules / "corvane-x11.so", modules / "corvane-x11.so",
                       fs::copy_options::overwrite_existing);
       },
       {"DISPLAY=:987"},
       "DISABLED — no X server answers at DISPLAY=:987 ("},
  };
  for (const auto& c : cases) {
    c.lay_out();
    AgentProcess agent((copy / "bin/corvane-agent").string(), home.path(), "UTC", c.env);
    ASSERT_TRUE(agent.wait_stderr("enroll service:")) << c.what << agent.err();
    ASSERT_TRUE(agent.wait_stdout("-- end --")) << c.what;
    EXPECT_NE(agent.err().find("[corvane-agent] paste observer: " + c.startup), std::string::npos)
        << c.what << agent.err();
    EXPECT_EQ(lines_with(agent.err(), "module"), lines_with(c.startup, "module")) << c.what << agent.err();
    // It runs on: the console tray's menu answers Quit.
    for (int i = 0; i < 100 && !agent.out().ends_with("-- end --\n"); ++i) std::this_thread::sleep_for(10ms);
    auto quit = agent.item_id("Quit Corvane");
    ASSERT_TRUE(quit.has_value()) << c.what << agent.out();
    agent.send(*quit);
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << c.what << agent.err();
  }
}

}  // namespace
}  // namespace corvane
