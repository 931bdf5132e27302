#include "identity/welcome_relay.h"

#include "base/named_thread.h"

#include <fmt/format.h>

#include <memory>

namespace corvane {

void run_welcome_relay(Receiver<IdentityUpdate> outcome_rx, Sender<IdentityUpdate> identity_tx,
                       SharedWelcomeState state) {
  std::optional<IdentityUpdate> update = outcome_rx.recv();
  if (!update) return;  // the enrollment ended without a word
  // A forward whose receiver is gone is dropped without a line.
  if (auto* installed = std::get_if<IdentityInstalled>(&*update)) {
    const Subject& who = installed->certificate.claim.subject;
    {
      std::lock_guard lock(state->mu);
      state->subject = fmt::format("{} ({})", who.name, who.organization);
      state->enrollment_error.reset();
    }
    (void)identity_tx.send(std::move(*update));
  } else if (auto* failed = std::get_if<IdentityFailed>(&*update)) {
    std::lock_guard lock(state->mu);
    state->enrollment_started = false;
    state->enrollment_error = failed->error;
    (void)identity_tx.send(std::move(*update));
  } else {
    (void)identity_tx.send(std::move(*update));
  }
}

Status spawn_welcome_relay(Receiver<IdentityUpdate> outcome_rx, Sender<IdentityUpdate> identity_tx,
                           SharedWelcomeState state) {
  // Receiver is move-only; the thread body must be copyable, so it holds the
  // receiver through a shared pointer.
  auto rx = std::make_shared<Receiver<IdentityUpdate>>(std::move(outcome_rx));
  // "corvane-welcome" is the server's: the relay is shown by its role.
  return spawn_detached_thread({"corvane-welcome-enroll", "corvane-relay"},
                               [rx, tx = std::move(identity_tx), state = std::move(state)]() mutable {
                                 run_welcome_relay(std::move(*rx), std::move(tx), std::move(state));
                               });
}

}  // namespace corvane
