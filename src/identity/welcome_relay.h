// Carries the one outcome of a page-started enrollment into WelcomeState and
// on to the main identity channel.
#pragma once

#include "base/channel.h"
#include "base/error.h"
#include "identity/identity_update.h"
#include "identity/welcome_state.h"

namespace corvane {

// Starts the detached thread "corvane-welcome-enroll" running
// run_welcome_relay; on failure the three are released at once and the
// system's text is returned.
Status spawn_welcome_relay(Receiver<IdentityUpdate> outcome_rx, Sender<IdentityUpdate> identity_tx,
                           SharedWelcomeState state);

// Waits for one update (none when the channel closes empty), records it and
// forwards it unchanged: installed sets subject and clears the error (the
// forward comes after the unlock); failed sets the error and clears
// enrollment_started (forwarded under the lock); revoked is only forwarded.
void run_welcome_relay(Receiver<IdentityUpdate> outcome_rx, Sender<IdentityUpdate> identity_tx,
                       SharedWelcomeState state);

}  // namespace corvane
