#include "platform/linux/termination_signals.h"

#include "base/diag.h"
#include "base/named_thread.h"

#include <pthread.h>
#include <signal.h>

namespace corvane {

void end_session_on_termination_signals(SessionEnd& session_end) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto started = spawn_detached_thread("corvane-signals", [set, &session_end] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      session_end.end(sig == SIGTERM ? "SIGTERM received" : "SIGHUP received");
    }
  });
  if (!started) {
    // Blocked with nobody to take them, they would leave the agent deaf to
    // a logout: they end the process instead, as by default.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    diagf("termination signals: no thread to take them ({}) — SIGTERM and SIGHUP end the agent at once",
          started.error());
  }
}

}  // namespace corvane
