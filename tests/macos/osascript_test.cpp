#include "platform/macos/osascript.h"

#include "platform/macos/osascript_frontmost.h"
#include "platform/macos/osascript_notifier.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;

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

TEST(OsascriptNotifier, EscapesBothTextsForAnAppleScriptString) {
  EXPECT_EQ(notification_script("a \"b\" \\c", "t"), "display notification \"a \\\"b\\\" \\\\c\" with title \"t\"");
}

}  // namespace
}  // namespace corvane
