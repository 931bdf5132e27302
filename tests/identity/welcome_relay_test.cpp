/*
 * Tests the welcome relay, which takes identity updates from an outcome channel, records them in a
 * shared welcome state and forwards them to the main loop's channel. The relay helper queues at
 * most one update, closes the outcome sender so the relay's loop can end, and runs the relay on
 * the test thread. It then drains whatever was forwarded. Installed sets the subject and clears
 * the error, Failed replaces the error and clears started, and Revoked is only forwarded. A
 * channel that closes empty forwards nothing.
 */
#include "identity/welcome_relay.h"

#include "identity_fixtures.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct Relayed {
  std::vector<IdentityUpdate> forwarded;
};

// Runs one relay over the given update (none: the channel closes empty).
Relayed relay(const SharedWelcomeState& state, std::optional<IdentityUpdate> update) {
  auto [outcome_tx, outcome_rx] = make_channel<IdentityUpdate>();
  auto [identity_tx, identity_rx] = make_channel<IdentityUpdate>();
  if (update) outcome_tx.send(std::move(*update));
  { auto closed = std::move(outcome_tx); }
  // The outcome sender was dropped in the scope above, so the relay returns once it has handled
  // the at most one queued update.
  run_welcome_relay(std::move(outcome_rx), identity_tx, state);
  // identity_tx is closed next, and the loop then drains with try_recv everything the relay
  // forwarded.
  Relayed out;
  { auto closed = std::move(identity_tx); }
  while (auto u = identity_rx.try_recv()) out.forwarded.push_back(std::move(*u));
  return out;
}

SharedWelcomeState started_state() {
  auto s = std::make_shared<WelcomeState>();
  s->enrollment_started = true;
  return s;
}

TEST(WelcomeRelay, InstalledSetsTheSubjectAndForwardsOnce) {
  auto state = started_state();
  // A stale error from before must be cleared by the installed identity.
  state->enrollment_error = "stale";
  const IdentityCertificate cert = testing::make_cert(testing::agent_pubkey());
  Relayed r = relay(state, IdentityInstalled{cert});
  EXPECT_EQ(state->subject, "Ada Lovelace (Lovelace & Co)");
  EXPECT_FALSE(state->enrollment_error.has_value());
  EXPECT_TRUE(state->enrollment_started);
  ASSERT_EQ(r.forwarded.size(), 1u);
  EXPECT_EQ(std::get<IdentityInstalled>(r.forwarded[0]).certificate, cert);
}

TEST(WelcomeRelay, FailedReplacesTheErrorAndClearsStarted) {
  auto state = started_state();
  state->subject = "kept";
  (void)relay(state, IdentityFailed{"first"});
  // The first failure cleared started. Setting it again checks that a second failure clears it
  // once more and replaces the error rather than keeping the first one.
  state->enrollment_started = true;
  Relayed r = relay(state, IdentityFailed{"second"});
  EXPECT_EQ(state->enrollment_error, "second");
  EXPECT_FALSE(state->enrollment_started);
  EXPECT_EQ(state->subject, "kept");
  ASSERT_EQ(r.forwarded.size(), 1u);
  EXPECT_EQ(std::get<IdentityFailed>(r.forwarded[0]).error, "second");
}

TEST(WelcomeRelay, RevokedAndSilenceLeaveTheStateAlone) {
  auto state = started_state();
  Relayed revoked = relay(state, IdentityRevoked{});
  ASSERT_EQ(revoked.forwarded.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<IdentityRevoked>(revoked.forwarded[0]));
  Relayed silent = relay(state, std::nullopt);
  EXPECT_TRUE(silent.forwarded.empty());
  EXPECT_TRUE(state->enrollment_started);
  EXPECT_FALSE(state->subject || state->enrollment_error);
}

// The orphan sender's receiver is dropped inside the lambda, so forwarding has nowhere to go. The
// spawned relay must still update the state, which the loop polls under state->mu for up to 1000 ×
// 5 ms = 5 s.
TEST(WelcomeRelay, GoneMainLoopStillGetsTheStateUpdated) {
  auto state = started_state();
  auto [outcome_tx, outcome_rx] = make_channel<IdentityUpdate>();
  Sender<IdentityUpdate> orphan = [] {
    auto [tx, rx] = make_channel<IdentityUpdate>();
    return tx;  // its receiver is gone
  }();
  outcome_tx.send(IdentityFailed{"x"});
  ASSERT_TRUE(spawn_welcome_relay(std::move(outcome_rx), orphan, state).ok());
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(state->mu);
      if (state->enrollment_error) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(state->mu);
  EXPECT_EQ(state->enrollment_error, "x");
}

}  // namespace
}  // namespace corvane
