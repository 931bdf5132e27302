#include "base/diag.h"

#include "base/failure_note.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace corvane {
namespace {

// Runs f with standard error redirected into a pipe and returns what it wrote.
template <class F>
std::string capture_stderr(F f) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  f();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Diag, OneCallIsOneLine) {
  EXPECT_EQ(capture_stderr([] { diag("watching /home/a/Documents — ok"); }),
            "[corvane-agent] watching /home/a/Documents — ok\n");
  // A document name holding a line feed cannot forge a second line.
  EXPECT_EQ(capture_stderr([] { diagf("receipt issued for {}: ok", "x\n[corvane-agent] fake\t\x01\x7f"); }),
            "[corvane-agent] receipt issued for x\\n[corvane-agent] fake\\t\\x01\\x7f: ok\n");
}

// A run of one failure is one line, then one more with its count when it
// ends or turns into another failure; a single failure is never counted.
TEST(FailureNote, SaysARunOnceAndItsCountWhenItEnds) {
  const std::string out = capture_stderr([] {
    FailureNote note;
    note.succeeded();  // nothing to end
    for (int i = 0; i < 3; ++i) note.failed("write", "disk full");
    note.failed("write", "read-only");  // another failure: the run is counted, the new one said
    note.succeeded();                   // a run of one: nothing more
    note.failed("write", "disk full");
    note.failed("write", "disk full");
    EXPECT_TRUE(note.failing());
    note.succeeded();
    EXPECT_FALSE(note.failing());
  });
  EXPECT_EQ(out,
            "[corvane-agent] write: disk full\n"
            "[corvane-agent] write: disk full — 3 times in a row\n"
            "[corvane-agent] write: read-only\n"
            "[corvane-agent] write: disk full\n"
            "[corvane-agent] write: disk full — 2 times in a row, then it worked again\n");
}

}  // namespace
}  // namespace corvane
