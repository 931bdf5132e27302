#include "platform/macos/osascript.h"

#include "fakes/fake_desktop.h"
#include "fakes/fake_launcher.h"
#include "platform/macos/accessibility_help.h"
#include "platform/macos/osascript_frontmost.h"
#include "platform/macos/osascript_notifier.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Answers scripts from a table; scripts not in it exit with status 1.
class FakeOsascript : public Osascript {
 public:
  Result<ScriptRun> run(std::string_view script) override {
    ran.emplace_back(script);
    auto it = answers.find(std::string(script));
    if (it == answers.end()) return ScriptRun{true, 1, ""};
    return ScriptRun{true, 0, it->second};
  }
  Status spawn(std::string_view) override { return ok_status(); }
  void answer(std::string script, std::string output) { answers[std::move(script)] = std::move(output); }

  std::map<std::string, std::string> answers;
  std::vector<std::string> ran;
};

// A PATH holding only a stand-in "osascript" script.
class OsascriptOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-path-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void install(const std::string& body) {
    const fs::path p = dir_ / "osascript";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(OsascriptOnPath, PassesTheScriptAsOneArgumentAndCapturesOnlyStdout) {
  install("echo \"argc=$# 1=$1\"; printf '%s' \"$2\"; echo noise >&2; read x && echo stdin-not-empty; exit 0\n");
  PathOsascript osa;
  const std::string script = "tell application \"Safari\" to get URL; $(touch /tmp/never) `id`";
  auto run = osa.run(script);
  ASSERT_TRUE(run.ok()) << run.error().display_chain();
  EXPECT_TRUE(run->exited);
  EXPECT_EQ(run->code, 0);
  EXPECT_EQ(run->output, "argc=2 1=-e\n" + script);
}

TEST_F(OsascriptOnPath, ReportsExitCodeAndSignal) {
  install("exit 3\n");
  PathOsascript osa;
  auto run = osa.run("x");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->code, 3);
  install("kill -9 $$\n");
  run = osa.run("x");
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->exited);
  EXPECT_EQ(run->code, 9);
}

TEST_F(OsascriptOnPath, MissingCommandFailsBothWays) {
  ::setenv("PATH", dir_.c_str(), 1);
  PathOsascript osa;
  EXPECT_FALSE(osa.run("x").ok());
  EXPECT_FALSE(osa.spawn("x").ok());
}

TEST_F(OsascriptOnPath, ARunLeavesNoDescriptorOpenHoweverItEnds) {
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  PathOsascript osa;
  const auto before = open_descriptors();
  install("echo out; echo err >&2\n");
  EXPECT_TRUE(osa.run("x").ok());
  install("kill -9 $$\n");
  EXPECT_TRUE(osa.run("x").ok());
  ::setenv("PATH", dir_.c_str(), 1);
  fs::remove(dir_ / "osascript");
  EXPECT_FALSE(osa.run("x").ok());  // both pipes made, then no program
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(OsascriptOnPath, SpawnDoesNotWait) {
  const fs::path marker = dir_ / "done";
  install("sleep 2; printf '%s' \"$2\" > '" + marker.string() + "'\n");
  PathOsascript osa;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(osa.spawn("display notification").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  for (int i = 0; i < 400 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(marker));
}

TEST(RunOsascript, TrimsOutputAndTurnsFailuresIntoErrors) {
  struct Case {
    Result<ScriptRun> run;
    std::string expected;  // output, or "!error"
  };
  const Case cases[] = {
      {ScriptRun{true, 0, " \u00a0answer\n"}, "answer"},
      {ScriptRun{true, 0, "bad \xff byte"}, "bad \xef\xbf\xbd byte"},
      {ScriptRun{true, 0, " \n\t"}, "!empty osascript output"},
      {ScriptRun{true, 1, "ignored"}, "!osascript exit 1"},
      {ScriptRun{false, 9, ""}, "!osascript exit signal 9"},
      {Error("No such file or directory"), "!No such file or directory"},
  };
  for (const auto& c : cases) {
    struct OneShot : Osascript {
      Result<ScriptRun> r;
      explicit OneShot(Result<ScriptRun> x) : r(std::move(x)) {}
      Result<ScriptRun> run(std::string_view) override { return r; }
      Status spawn(std::string_view) override { return ok_status(); }
    } osa(c.run);
    auto out = run_osascript(osa, "x");
    EXPECT_EQ(out.ok() ? *out : "!" + out.error().display_chain(), c.expected);
  }
}

constexpr const char* kBundleScript =
    "tell application \"System Events\" to get bundle identifier of first process whose frontmost is true";
constexpr const char* kNameScript =
    "tell application \"System Events\" to get name of first process whose frontmost is true";
constexpr const char* kSafariScript = "tell application \"Safari\" to get URL of current tab of front window";
constexpr const char* kChromeScript = "tell application \"Google Chrome\" to get URL of active tab of front window";

TEST(OsascriptFrontmost, AsksSystemEventsThenAKnownBrowserForItsTab) {
  struct Case {
    std::optional<std::string> bundle, name, url_script, url;
    FrontmostApp app;
    std::optional<std::string> address;
    size_t scripts;  // how many ran
  };
  const Case cases[] = {
      {"com.apple.Safari",
       "  Safari\n",
       kSafariScript,
       "https://claude.ai/\n",
       {"com.apple.Safari", "Safari", {}},
       "https://claude.ai/",
       3},
      {"com.google.Chrome",
       "Google Chrome",
       kChromeScript,
       "https://chat.openai.com/c/9",
       {"com.google.Chrome", "Google Chrome", {}},
       "https://chat.openai.com/c/9",
       3},
      // a browser whose tab cannot be read
      {"com.apple.Safari", "Safari", std::nullopt, std::nullopt, {"com.apple.Safari", "Safari", {}}, std::nullopt, 3},
      // not a browser: its tab is never asked for
      {"com.apple.TextEdit",
       "TextEdit",
       std::nullopt,
       std::nullopt,
       {"com.apple.TextEdit", "TextEdit", {}},
       std::nullopt,
       2},
      // the bundle identifier is compared exactly
      {"com.apple.safari",
       "Safari",
       kSafariScript,
       "https://claude.ai/",
       {"com.apple.safari", "Safari", {}},
       std::nullopt,
       2},
      // every script failing
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    FakeOsascript osa;
    if (c.bundle) osa.answer(kBundleScript, *c.bundle + "\n");
    if (c.name) osa.answer(kNameScript, *c.name);
    if (c.url_script) osa.answer(*c.url_script, *c.url);
    OsascriptFrontmost frontmost(osa);
    const FrontmostApp app = frontmost.frontmost_application();
    EXPECT_EQ(app.identifier, c.app.identifier) << c.bundle.value_or("-");
    EXPECT_EQ(app.name, c.app.name) << c.bundle.value_or("-");
    EXPECT_EQ(app.pid, std::nullopt);
    EXPECT_EQ(frontmost.front_tab_address(app), c.address) << c.bundle.value_or("-");
    EXPECT_EQ(osa.ran.size(), c.scripts) << c.bundle.value_or("-");
  }
}

TEST(OsascriptNotifier, EscapesBothTextsForAnAppleScriptString) {
  EXPECT_EQ(notification_script("a \"b\" \\c", "t"), "display notification \"a \\\"b\\\" \\\\c\" with title \"t\"");
}

// A Mac's words: "Fix…" asks for the permission with the system's prompt
// and opens its settings pane.
TEST(AccessibilityHelp, FixPromptsOpensTheSettingsPaneAndSaysSo) {
  testing::FakePasteAccess access;
  testing::FakeLauncher launcher;
  AccessibilityHelp help(access, launcher);
  ::testing::internal::CaptureStderr();
  help.fix();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] opened Accessibility settings — grant, then relaunch Corvane\n");
  EXPECT_EQ(access.prompt_calls(), std::vector<bool>{true});
  EXPECT_EQ(launcher.opened,
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
  EXPECT_EQ(help.words().menu_item, "⚠ Accessibility off — receipts disabled. Fix…");
  EXPECT_EQ(help.words().issue_blocked, "issuing blocked — need a live account and Accessibility on");
  EXPECT_EQ(event_tap_failure(KeyEventTap::Outcome::tap_not_created),
            "CGEventTap::new failed — Accessibility permission likely missing");
}

}  // namespace
}  // namespace corvane
