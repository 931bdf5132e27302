// The real corvane-agent on an X11 desktop with its onboarding page up, so
// every long-lived thread runs: each is named, and no two names look alike
// in the 15 bytes Linux keeps (what ps, top and debuggers show).
#include "agent/agent_process.h"
#include "desktop/desktop_session.h"
#include "desktop/desktop_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::DesktopSession;
namespace fs = std::filesystem;

const std::string kAgent = CORVANE_AGENT_EXE;

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string comm;
    if (std::getline(std::ifstream(task.path() / "comm"), comm)) names.push_back(comm);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string all;
  for (const auto& n : names) all += "\n  " + n;
  return all;
}

TEST(AgentThreads, EveryThreadIsNamedAndNoTwoLookAlike) {
  std::string why;
  auto desktop = DesktopSession::start({.x_server = true, .window_manager = false, .atspi = false}, &why);
  ASSERT_NE(desktop, nullptr) << why;
  const fs::path home = desktop->home();
  testing::prepare_agent_home(home);
  fs::remove(home / ".local/share/Corvane/.onboarded");  // no identity either: the onboarding server runs
  // The page is opened through a stand-in that only notes it.
  const fs::path opener_dir = home.parent_path() / "opener";
  fs::create_directories(opener_dir);
  testing::spit(opener_dir / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + (opener_dir / "opened").string() + "'\n");
  fs::permissions(opener_dir / "xdg-open", fs::perms::owner_all);

  AgentProcess agent(kAgent, home, "UTC", testing::agent_env(*desktop, home, opener_dir));
  ASSERT_TRUE(agent.wait_stderr("paste observer: enabled", 20s)) << agent.err();
  ASSERT_TRUE(agent.wait_stderr("welcome: opening browser", 20s)) << agent.err();

  const std::set<std::string> long_lived = {
      "corvane-agent",    // the main thread
      "corvane-signals",  // SIGTERM and SIGHUP
      "corvane-clipboa",  // corvane-clipboard
      "corvane-paste-o",  // corvane-paste-observer
      "corvane-file-wa",  // corvane-file-watcher
      "corvane-file-ha",  // corvane-file-hasher
      "corvane-menus",    // the console tray's writer
      "corvane-clicks",   // and its click reader
      "corvane-renew",    // corvane-renew
      "corvane-welcome",  // the onboarding server
  };
  std::vector<std::string> names;
  // Each thread names itself as it starts, so one just started still shows
  // its starter's name for a moment.
  const bool distinct_and_ours = testing::eventually([&] {
    names = thread_names(agent.pid());
    return std::includes(names.begin(), names.end(), long_lived.begin(), long_lived.end()) &&
           std::adjacent_find(names.begin(), names.end()) == names.end() &&
           std::all_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("corvane-"); });
  });
  EXPECT_TRUE(distinct_and_ours) << joined(names);
}

}  // namespace
}  // namespace corvane
