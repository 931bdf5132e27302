#include "base/diag.h"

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

}  // namespace
}  // namespace corvane
