// The built agent onboarding a new user, seen from outside: what its opener
// is given, and how its onboarding server holds up when another process
// floods it.
#include "agent/agent_process.h"
#include "identity/url_builder.h"
#include "identity_fixtures.h"
#include "raw_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAgent = CORVANE_AGENT_EXE;

// A stand-in opener on PATH. Each run records what it was given (as
// /proc/PID/cmdline shows it), the mode of the file it was handed and a copy
// of that file, then marks itself done.
class StandInOpener {
 public:
  explicit StandInOpener(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    testing::spit(dir_ / "xdg-open",
                  "#!/bin/sh\n"
                  "d='" +
                      dir_.string() +
                      "'\n"
                      "printf '%s\\n' \"$0\" \"$@\" > \"$d/argv-$$\"\n"
                      "if [ -f \"$1\" ]; then stat -c %a \"$1\" > \"$d/mode-$$\"; cat \"$1\" > \"$d/page-$$\"; fi\n"
                      "date +%s%N > \"$d/time-$$\" && mv \"$d/time-$$\" \"$d/done-$$\"\n");
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
  }
  std::string path_entry() const {
    const char* path = std::getenv("PATH");
    return "PATH=" + dir_.string() + ":" + (path ? path : "/usr/bin:/bin");
  }

  struct Run {
    std::string argv, mode, page;
  };
  // The n-th run (from 1), waiting up to 10 s for it.
  std::optional<Run> wait_for(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      std::vector<std::pair<std::string, std::string>> done;  // (time, pid)
      for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("done-")) done.emplace_back(testing::slurp(e.path()), name.substr(5));
      }
      if (done.size() >= n) {
        std::sort(done.begin(), done.end());
        const std::string& pid = done[n - 1].second;
        return Run{testing::slurp(dir_ / ("argv-" + pid)), testing::slurp(dir_ / ("mode-" + pid)),
                   testing::slurp(dir_ / ("page-" + pid))};
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  fs::path dir_;
};

class OnboardingProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::prepare_agent_home(home_);
    fs::remove(home_.data_dir() / ".onboarded");  // onboarding is due
  }
  std::vector<std::string> env(std::optional<fs::path> runtime_dir) const {
    std::vector<std::string> e = {opener_.path_entry(), "CORVANE_ENROLL_URL=" + service_.base_url()};
    if (runtime_dir) e.push_back("XDG_RUNTIME_DIR=" + runtime_dir->string());
    return e;
  }

  struct Page {
    int port = 0;
    std::string token;
  };
  // The page address a redirect file leads to.
  static Page page_of(const StandInOpener::Run& run) {
    const std::string url = testing::redirect_target(run.page);
    const std::string prefix = "http://127.0.0.1:";
    Page p;
    if (!url.starts_with(prefix) || url.find("/?t=") == std::string::npos) return p;
    p.port = std::stoi(url.substr(prefix.size()));
    p.token = url.substr(url.find("/?t=") + 4);
    return p;
  }
  static httplib::Client client(const Page& p) {
    httplib::Client c("127.0.0.1", p.port);
    c.set_read_timeout(10, 0);
    return c;
  }

  testing::TempHome home_;
  testing::TempDir scratch_{"corvane-opener"};
  StandInOpener opener_{scratch_.path() / "opener"};
  testing::TestEnrollService service_;  // answers "not ready" to every poll
};

// No command line, which every user can read, ever holds the page's token
// or an enrollment's session and invite: the opener is handed a file only
// the user can read, which leads to the address.
TEST_F(OnboardingProcessTest, TheOpenerNeverSeesTheTokenOrTheSession) {
  const fs::path runtime = scratch_.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  for (const std::optional<fs::path>& runtime_dir : {std::optional<fs::path>(runtime), std::optional<fs::path>()}) {
    SCOPED_TRACE(runtime_dir ? "XDG_RUNTIME_DIR set" : "XDG_RUNTIME_DIR unset");
    const fs::path folder = runtime_dir ? runtime : home_.data_dir();
    const size_t before = runtime_dir ? 0 : 2;
    testing::AgentProcess agent(kAgent, home_.path(), "UTC", env(runtime_dir));

    auto welcome = opener_.wait_for(before + 1);
    ASSERT_TRUE(welcome) << agent.err();
    const Page page = page_of(*welcome);
    ASSERT_TRUE(testing::is_uuid_v4(page.token)) << welcome->page;
    EXPECT_THAT(welcome->argv,
                ::testing::MatchesRegex(".*/xdg-open\n" + folder.string() + "/corvane-open-[0-9a-f]{16}\\.html\n"));
    EXPECT_EQ(welcome->mode, "600\n");
    auto state = client(page).Get("/api/state", {{"x-corvane-token", page.token}});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200) << "the file leads to the running server's page";
    ASSERT_TRUE(agent.wait_stderr("welcome: opening browser → http://127.0.0.1:" + std::to_string(page.port) + "/\n"))
        << agent.err();

    const std::string invite = "CRV-SECRET-" + std::to_string(before);
    auto enroll = client(page).Post("/api/enroll", {{"x-corvane-token", page.token}},
                                    R"({"invite":")" + invite + R"(","org":"Acme"})", "application/json");
    ASSERT_TRUE(enroll);
    EXPECT_EQ(enroll->body, R"({"ok":true})");
    auto start = opener_.wait_for(before + 2);
    ASSERT_TRUE(start) << agent.err();
    const std::string start_url = testing::redirect_target(start->page);
    const std::string session = testing::query_value(start_url, "session_id");
    EXPECT_EQ(start_url, service_.base_url() +
                             "/enroll/start?pubkey=" + form_urlencode(public_key_b64(testing::process_test_key())) +
                             "&org=Acme&session_id=" + session + "&invite=" + invite);
    EXPECT_TRUE(testing::is_uuid_v4(session)) << start_url;
    EXPECT_EQ(start->mode, "600\n");
    ASSERT_TRUE(agent.wait_stderr("enrollment: opening browser → " + service_.base_url() + "/enroll/start\n"))
        << agent.err();

    for (const auto& argv : {welcome->argv, start->argv}) {
      EXPECT_THAT(argv, Not(HasSubstr(page.token)));
      EXPECT_THAT(argv, Not(HasSubstr(session)));
      EXPECT_THAT(argv, Not(HasSubstr(invite)));
    }
    for (const auto& secret : {page.token, session, invite}) EXPECT_THAT(agent.err(), Not(HasSubstr(secret)));
    (void)client(page).Post("/api/done", {{"x-corvane-token", page.token}}, "", "application/json");
    fs::remove(home_.data_dir() / ".onboarded");
  }
}

// Reconnecting clients without end, while the agent may hold only 64
// descriptors: the server leaves it enough for its own files, so a saved
// document is still recorded, and the page is still answered.
TEST_F(OnboardingProcessTest, AFloodOfConnectionsLeavesTheAgentDescriptorsForItsFiles) {
  const fs::path wrapper = scratch_.path() / "agent-with-64-descriptors";
  testing::spit(wrapper, "#!/bin/sh\nulimit -n 64 || exit 99\nexec '" + kAgent + "'\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  testing::AgentProcess agent(wrapper.string(), home_.path(), "UTC", env(std::nullopt));
  auto welcome = opener_.wait_for(1);
  ASSERT_TRUE(welcome) << agent.err();
  const Page page = page_of(*welcome);
  ASSERT_TRUE(agent.wait_stderr("watching " + (home_.path() / "Desktop").string())) << agent.err();

  std::atomic<bool> stop{false};
  std::atomic<size_t> connects{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<testing::RawConnection>> clients(400);
    while (!stop) {
      for (auto& c : clients) {
        // Closed by the server (its end is readable): connect again.
        if (c) {
          pollfd p{c->fd(), POLLIN, 0};
          if (::poll(&p, 1, 0) == 0) continue;
        }
        c = std::make_unique<testing::RawConnection>("127.0.0.1", page.port);
        (void)c->send("GET /api/state HTTP/1.1\r\n");
        ++connects;
      }
    }
  });
  for (int i = 0; i < 300 && connects < 2000; ++i) std::this_thread::sleep_for(10ms);

  constexpr int kSaves = 20;
  for (int i = 0; i < kSaves; ++i) {
    testing::spit(home_.path() / "Documents" / ("Notes-" + std::to_string(i) + ".txt"), "notes");
    std::this_thread::sleep_for(20ms);
  }
  int recorded = 0;
  for (int round = 0; round < 250 && recorded < kSaves; ++round) {
    std::this_thread::sleep_for(20ms);
    std::string sessions;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_.data_dir() / "sessions", ec))
      sessions += testing::slurp(e.path());
    recorded = 0;
    for (int i = 0; i < kSaves; ++i)
      recorded += sessions.find("Notes-" + std::to_string(i) + ".txt") != std::string::npos;
  }
  auto state = client(page).Get("/api/state", {{"x-corvane-token", page.token}});
  stop = true;
  flood.join();
  EXPECT_EQ(recorded, kSaves) << "saves were lost\n" << agent.err();
  ASSERT_TRUE(state) << "the page got no answer: " << httplib::to_string(state.error());
  EXPECT_EQ(state->status, 200);
}

// The pages that carry the token or an invite go with the agent, whether
// Quit or SIGTERM (the session's end) ends it, before their 30 s are up;
// what a killed run left in the data folder goes at the next start, and a
// page the user's other agent has just opened stays.
TEST_F(OnboardingProcessTest, RedirectPagesGoWithTheAgent) {
  const fs::path runtime = scratch_.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path left = home_.data_dir() / "corvane-open-00000000000000aa.html";
  const fs::path others = runtime / "corvane-open-00000000000000bb.html";
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "Quit");
    testing::spit(left, "left by a run that was killed");
    testing::spit(others, "just opened by another agent");
    testing::AgentProcess agent(kAgent, home_.path(), "UTC", env(runtime));
    auto welcome = opener_.wait_for(by_signal ? 2 : 1);
    ASSERT_TRUE(welcome) << agent.err();
    const std::string argv = welcome->argv;
    const size_t line = argv.find('\n') + 1;
    const fs::path page = argv.substr(line, argv.find('\n', line) - line);
    EXPECT_EQ(page.parent_path(), runtime);
    EXPECT_TRUE(fs::exists(page)) << "kept while a browser may still read it";
    EXPECT_FALSE(fs::exists(left));
    if (by_signal) {
      ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    } else {
      ASSERT_TRUE(agent.wait_stdout("-- end --")) << agent.out();
      auto quit = agent.item_id("Quit Corvane");
      ASSERT_TRUE(quit) << agent.out();
      agent.send(*quit);
    }
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.err();
    EXPECT_FALSE(fs::exists(page)) << "left behind";
    EXPECT_TRUE(fs::exists(others));
  }
}

}  // namespace
}  // namespace corvane
