/*
 * Tests run the single-instance lock across real processes. Forked children race for one lock file
 * while pipes order their start, carry their outcome back and hold them until release. The parent
 * checks that one holder wins, that the lock ends with the holding process even when it is killed,
 * that a program it spawned does not keep it, and that an unopenable path is an error. A refusal
 * is reported as success with an empty optional.
 */
#include "agent/instance_lock.h"

#include "agent/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using TempDir = corvane::testing::TempHome;

// A forked process that tries the lock, reports the outcome ('1' held,
// '0' refused) on `report` and, holding it, waits until the parent closes
// the write end of `release` (or for at most 30 s).
pid_t contender(const fs::path& lock, int report, int start, const int release[2]) {
  // The parent gets the pid back at once; only the child runs the rest.
  pid_t pid = fork();
  if (pid != 0) return pid;
  close(release[1]);
  // If the parent never releases it, SIGALRM ends the child after 30 s.
  alarm(30);
  char go;
  (void)!read(start, &go, 1);
  // The child reports '1' only when the call succeeded and it holds the lock.
  auto held = acquire_instance_lock(lock);
  char outcome = held.ok() && held->has_value() ? '1' : '0';
  (void)!write(report, &outcome, 1);
  (void)!read(release[0], &go, 1);  // returns at EOF
  _exit(0);
}

TEST(InstanceLock, ExactlyOneOfTwoProcessesHoldsItUntilItExits) {
  TempDir dir;
  fs::path lock = dir.path() / "corvane.lock";
  int report[2], start[2], release[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t a = contender(lock, report[1], start[0], release);
  pid_t b = contender(lock, report[1], start[0], release);
  close(report[1]);                        // a child that dies gives EOF, not a hang
  // Both children are released by one write of two bytes.
  ASSERT_EQ(write(start[1], "gg", 2), 2);  // both race for it
  char outcomes[2];
  ASSERT_EQ(read(report[0], &outcomes[0], 1), 1);
  ASSERT_EQ(read(report[0], &outcomes[1], 1), 1);
  // Exactly one of the two outcomes is a hold.
  EXPECT_EQ((outcomes[0] == '1') + (outcomes[1] == '1'), 1);

  ::testing::internal::CaptureStderr();
  auto refused = acquire_instance_lock(lock);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] another Corvane instance is already running — exiting\n");
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->has_value());

  // Closing the last write end gives both children EOF, so they exit and the holder's lock goes
  // with it.
  close(release[1]);
  waitpid(a, nullptr, 0);
  waitpid(b, nullptr, 0);
  auto held = acquire_instance_lock(lock);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(held->has_value());
  for (int fd : {report[0], start[0], start[1], release[0]}) close(fd);
}

TEST(InstanceLock, AKilledHolderReleasesItAndTheFileIsNeverTruncated) {
  TempDir dir;
  fs::path lock = dir.path() / "corvane.lock";
  // Writes a 12-byte file in advance; taking the lock must leave it at 12 bytes.
  std::ofstream(lock) << "left by hand";
  int report[2], start[2], release[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = contender(lock, report[1], start[0], release);
  close(report[1]);
  ASSERT_EQ(write(start[1], "g", 1), 1);
  char outcome;
  ASSERT_EQ(read(report[0], &outcome, 1), 1);
  ASSERT_EQ(outcome, '1');
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(acquire_instance_lock(lock)->has_value());
  ::testing::internal::GetCapturedStderr();

  // SIGKILL gives the holder no chance to clean up, so the lock is freed only by its process
  // ending.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  auto held = acquire_instance_lock(lock);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(held->has_value());
  EXPECT_EQ(fs::file_size(lock), 12u);
  for (int fd : {report[0], start[0], start[1], release[0], release[1]}) close(fd);
}

TEST(InstanceLock, AProgramStartedByTheHolderDoesNotKeepTheLock) {
  TempDir dir;
  fs::path lock = dir.path() / "corvane.lock";
  auto held = acquire_instance_lock(lock);
  ASSERT_TRUE(held.ok() && held->has_value());
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  // The lock file is created with mode 0666 less the umask; for example, umask 022 gives 0644. The
  // lambda reads the umask by setting it and putting it back.
  EXPECT_EQ(
      st.st_mode & 0777, 0666u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  pid_t child;
  char arg0[] = "sleep", arg1[] = "5";
  char* argv[] = {arg0, arg1, nullptr};
  // The spawned sleep outlives the lock's holder. Had it inherited the lock, the next acquire
  // would be refused.
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  held->reset();  // the agent quits while the program it started runs on

  auto again = acquire_instance_lock(lock);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(InstanceLock, AnUnopenableLockFileIsFatalWithTheSystemText) {
  TempDir dir;
  // The parent folder does not exist, so the open fails and its system text is the whole error.
  auto r = acquire_instance_lock(dir.path() / "missing" / "corvane.lock");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display_chain(), "No such file or directory");
}

}  // namespace
}  // namespace corvane
