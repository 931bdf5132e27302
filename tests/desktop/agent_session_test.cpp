// The real corvane-agent's lifetime follows its session: it ends when the X
// server it was started on goes away, as X clients do, so the next login's
// agent on a new server with the same home runs and sees pastes; and it
// ends like Quit on the session manager's SIGTERM or SIGHUP, its pending
// snapshot written.
#include "agent/agent_process.h"

#include <gtest/gtest.h>

#include <signal.h>
// After gtest: Xlib defines None and Bool as macros.
#include "desktop/desktop_session.h"
#include "desktop/desktop_tools.h"

#include <X11/Xlib.h>

#include <chrono>
#include <fstream>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::agent_env;
using testing::AgentProcess;
using testing::DesktopSession;
using testing::eventually;
using testing::run_tool;
namespace fs = std::filesystem;

const std::string kAgent = CORVANE_AGENT_EXE;

std::unique_ptr<DesktopSession> start_desktop() {
  std::string why;
  auto desktop = DesktopSession::start({.x_server = true, .window_manager = true, .atspi = false}, &why);
  EXPECT_NE(desktop, nullptr) << why;
  return desktop;
}

// The agent ends within a second of its server going away; a sanitizer
// build runs it several times slower.
#ifdef CORVANE_SANITIZED
constexpr auto kEndsWithin = 3s;
#else
constexpr auto kEndsWithin = 1s;
#endif

TEST(AgentSession, EndsWithItsXServerAndTheNextLoginsAgentPastes) {
  auto first = start_desktop();
  ASSERT_NE(first, nullptr);
  const fs::path home = first->home();
  testing::prepare_agent_home(home);
  AgentProcess old_agent(kAgent, home, "UTC", agent_env(*first, home));
  ASSERT_TRUE(old_agent.wait_stderr("paste observer: enabled", 20s)) << old_agent.err();
  ASSERT_TRUE(old_agent.wait_stderr("enroll service:", 20s)) << old_agent.err();

  first->end(first->x_server());  // the user logs out
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_EQ(old_agent.wait_exit(kEndsWithin), std::optional<int>(0)) << old_agent.err();
  EXPECT_LT(std::chrono::steady_clock::now() - gone, kEndsWithin);
  old_agent.read_to_end();
  const std::string said = old_agent.err();
  EXPECT_NE(said.find("[corvane-agent] session ended (the X server " + first->display() + " went away) — exiting\n"),
            std::string::npos)
      << said;
  EXPECT_TRUE(said.ends_with("— exiting\n")) << "one line, and the last: " << said;

  // The next login: a new server, the same home.
  auto second = start_desktop();
  ASSERT_NE(second, nullptr);
  AgentProcess agent(kAgent, home, "UTC", agent_env(*second, home));
  ASSERT_TRUE(agent.wait_stderr("paste observer: enabled", 20s)) << agent.err();
  ASSERT_TRUE(agent.wait_stderr("enroll service:", 20s)) << agent.err();  // what is copied from now on counts
  EXPECT_EQ(agent.err().find("another Corvane instance"), std::string::npos) << agent.err();
  pid_t editor = second->spawn({"mousepad", (second->home() / "Notes.txt").string()});
  const fs::path text = second->home() / "copied.txt";
  testing::spit(text, "pasted in the new session");
  pid_t owner = second->spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", text.string()});
  ASSERT_TRUE(agent.wait_stderr("content_copied", 20s)) << agent.err();
  ASSERT_TRUE(eventually([&] {
    return run_tool(*second, {"xdotool", "search", "--sync", "--name", "Notes.txt", "windowactivate", "--sync"});
  }));
  // The observer selects raw keys once its thread runs: type until it hears.
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(run_tool(*second, {"xdotool", "key", "ctrl+v"}));
    return agent.wait_stderr("content_pasted dest=Mousepad — ", 2s);
  })) << agent.err();
  EXPECT_NE(agent.err().find(" length=25"), std::string::npos) << agent.err();
  second->end(owner);
  second->end(editor);
}

// The session bus gone first, then the X server while the agent waits on a
// clipboard owner that never answers: one line for the session's end, no
// crash, no hang.
TEST(AgentSession, TheBusGoingFirstAndTheServerMidCopyEndItCleanly) {
  auto desktop = start_desktop();
  ASSERT_NE(desktop, nullptr);
  const fs::path home = desktop->home();
  testing::prepare_agent_home(home);
  AgentProcess agent(kAgent, home, "UTC", agent_env(*desktop, home));
  ASSERT_TRUE(agent.wait_stderr("enroll service:", 20s)) << agent.err();
  desktop->end(desktop->bus());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(agent.wait_exit(0ms).has_value()) << "the bus going is no end of the session: " << agent.err();

  // An owner on a connection of this process that never reads the agent's
  // request; its server going away must not end this process.
  XSetIOErrorHandler([](Display*) { return 0; });
  Display* d = XOpenDisplay(desktop->display().c_str());
  ASSERT_NE(d, nullptr);
  bool lost = false;
  XSetIOErrorExitHandler(
      d, [](Display*, void* l) { *static_cast<bool*>(l) = true; }, &lost);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(200ms);  // the agent is asking it now, for up to 1 s
  desktop->end(desktop->x_server());
  EXPECT_EQ(agent.wait_exit(kEndsWithin), std::optional<int>(0)) << agent.err();
  agent.read_to_end();
  const std::string said = agent.err();
  const size_t at = said.find("[corvane-agent] session ended (the X server " + desktop->display() + " went away)");
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find('\n', at), said.size() - 1) << "the last line: " << said;
  XSync(d, False);  // a round trip: finds the server gone
  EXPECT_TRUE(lost);
  XCloseDisplay(d);
}

TEST(AgentSession, SigtermAndSighupEndItLikeQuitWithThePendingSnapshotWritten) {
  auto desktop = start_desktop();
  ASSERT_NE(desktop, nullptr);
  const fs::path home = desktop->home();
  testing::prepare_agent_home(home);
  const fs::path snapshot = home / ".local/share/Corvane/file_snapshot.json";
  int saved = 0;
  for (int sig : {SIGTERM, SIGHUP}) {
    AgentProcess agent(kAgent, home, "UTC", agent_env(*desktop, home));
    ASSERT_TRUE(agent.wait_stderr("enroll service:", 20s)) << agent.err();
    // Saves until one is recorded and not yet in the snapshot file (its
    // writes are a second apart).
    fs::path pending;
    for (int i = 0; i < 10 && pending.empty(); ++i) {
      const fs::path file = home / "Documents" / ("note-" + std::to_string(++saved) + ".txt");
      testing::spit(file, "note " + std::to_string(saved));
      ASSERT_TRUE(agent.wait_stderr("path=" + file.string() + "\n")) << agent.err();
      if (!fs::exists(snapshot) || testing::slurp(snapshot).find(file.string()) == std::string::npos) pending = file;
    }
    ASSERT_FALSE(pending.empty()) << "every save was written at once";
    ASSERT_EQ(::kill(agent.pid(), sig), 0);
    EXPECT_EQ(agent.wait_exit(2s), std::optional<int>(0)) << strsignal(sig) << agent.err();
    EXPECT_NE(testing::slurp(snapshot).find(pending.string()), std::string::npos) << strsignal(sig);
    agent.read_to_end();
    EXPECT_NE(agent.err().find(std::string("session ended (") + (sig == SIGTERM ? "SIGTERM" : "SIGHUP") +
                               " received) — exiting\n"),
              std::string::npos)
        << agent.err();
  }
}

}  // namespace
}  // namespace corvane
