// SIGTERM and SIGHUP, what a session manager sends at logout, end the
// session instead of the process: a thread of their own takes them and
// tells SessionEnd, and the main loop then ends as after Quit, its pending
// writes done.
#pragma once

#include "platform/session_end.h"

namespace corvane {

// Blocks both signals in the calling thread, so in every thread started
// after it (call it before any other thread starts), and starts the thread
// that waits for them. Children the agent starts get the default mask back
// (spawn_program resets it). When that thread cannot start, a line says so
// and both signals are unblocked again: they end the process at once.
void end_session_on_termination_signals(SessionEnd& session_end);

}  // namespace corvane
