// corvane-agent: this machine's platform, then start-up and the event loop.
#include "agent/startup.h"
#include "platform/this_machine.h"

#include <csignal>

int main() {
  // A reader that went away on standard output or error costs the text of a
  // diagnostic or a menu, never the agent; so does a file-size limit: the
  // write fails with its error instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return corvane::run_agent(corvane::this_machine_platform());
}
