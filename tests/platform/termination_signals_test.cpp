#include "platform/linux/termination_signals.h"

#include "base/named_thread.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace corvane {
namespace {

// Without the thread that takes them, blocked signals would leave the agent
// deaf to a logout: they keep their default action, and a line says so.
TEST(TerminationSignals, WithoutTheirThreadTheyEndTheProcessAsByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          static SessionEnd end;
          RefuseThreadStarts refuse("corvane-signals");
          end_session_on_termination_signals(end);
          sigset_t blocked;
          pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
          if (sigismember(&blocked, SIGTERM) || sigismember(&blocked, SIGHUP)) std::_Exit(3);
          ::raise(sig);
          std::_Exit(4);
        },
        ::testing::KilledBySignal(sig),
        "\\[corvane-agent\\] termination signals: no thread to take them \\(Resource temporarily unavailable\\) — "
        "SIGTERM and SIGHUP end the agent at once\n");
  }
}

}  // namespace
}  // namespace corvane
