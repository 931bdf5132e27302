// corvane-agent: this machine's platform, then start-up and the event loop.
#include "agent/startup.h"
#include "platform/this_machine.h"

int main() { return corvane::run_agent(corvane::this_machine_platform()); }
