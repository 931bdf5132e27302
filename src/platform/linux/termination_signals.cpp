#include "platform/linux/termination_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

namespace corvane {

void end_session_on_termination_signals(SessionEnd& session_end) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &session_end] {
    pthread_setname_np(pthread_self(), "corvane-signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      session_end.end(sig == SIGTERM ? "SIGTERM received" : "SIGHUP received");
    }
  }).detach();
}

}  // namespace corvane
