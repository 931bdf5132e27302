// The opener adapter, run against a stand-in program that records what it
// was given and holds on until the test releases it.
#include "base/named_thread.h"
#include "platform/linux/xdg_open_launcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory holding an executable shell script that writes its
// argument count, its first argument and what its stdin points to into a file, then waits for the
// test's release.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-launcher-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    program_ = dir_ / "opener";
    // The report is written to args.tmp and then moved to args, so args only appears once it is
    // complete. The wait loop gives up after 100 rounds of 0.1 s, about ten seconds, before
    // writing done.
    std::ofstream(program_) << "#!/bin/sh\n"
                               "cd \"$(dirname \"$0\")\"\n"
                               "{ printf '%s\\n' \"$#\" \"$1\"; readlink /proc/self/fd/0; } > args.tmp\n"
                               "mv args.tmp args\n"
                               "i=0; while [ ! -e release ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
                               "touch done\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  void TearDown() override {
    // Releasing the script and waiting for done keeps the directory from being removed while the
    // script still writes into it; the error_code overload keeps a failed removal from throwing.
    std::ofstream(dir_ / "release");
    wait_for(dir_ / "done");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static bool wait_for(const fs::path& p) {
    // Polls up to 200 times at 25 ms, about five seconds, and returns the final check so a timeout
    // reads as false.
    for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return fs::exists(p);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  fs::path program_;
};

TEST_F(LauncherTest, PassesTheTargetAsOneArgumentAndDoesNotWait) {
  XdgOpenLauncher launcher(program_.string());
  // The target holds spaces, a semicolon, a command substitution, quotes and a glob. An argument
  // count of 1 and no pwned file show it reached the program unsplit and unexpanded. The third
  // line shows the program's stdin was /dev/null.
  const std::string target = "/tmp/a b; $(touch pwned) 'q' *.pdf";
  ASSERT_TRUE(launcher.open(target).ok());
  // open() is back while the program still waits for its release.
  ASSERT_TRUE(wait_for(dir_ / "args"));
  EXPECT_FALSE(fs::exists(dir_ / "done"));
  EXPECT_EQ(slurp(dir_ / "args"), "1\n" + target + "\n/dev/null\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(LauncherTest, WithoutAThreadToWaitTheOpenStillCountsAndALineSaysSo) {
  XdgOpenLauncher launcher(program_.string());
  // With the waiting thread refused, open() still succeeds and writes a line that carries the
  // child's pid.
  RefuseThreadStarts refuse("corvane-opener");
  ::testing::internal::CaptureStderr();
  auto st = launcher.open("/tmp/x.pdf");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << "the program was started: " << st.error().message;
  EXPECT_TRUE(wait_for(dir_ / "args"));
  EXPECT_TRUE(said.starts_with("[corvane-agent] no thread to wait for process ")) << said;
  EXPECT_TRUE(said.ends_with(" (Resource temporarily unavailable): it stays a zombie until Corvane ends\n")) << said;
  std::ofstream(dir_ / "release");
  // The offset 8 skips the text "process " to reach the pid; waitpid returning that pid shows the
  // child was left for this process to reap.
  const pid_t pid = std::atoi(said.c_str() + said.find("process ") + 8);
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid) << "left for its starter to reap";
}

TEST_F(LauncherTest, MissingProgramFails) {
  XdgOpenLauncher launcher((dir_ / "no-such-opener").string());
  auto st = launcher.open("/tmp/x.pdf");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "No such file or directory");
  // No program ran here, so done is made by hand to let TearDown's wait return at once.
  std::ofstream(dir_ / "done");
}

}  // namespace
}  // namespace corvane
