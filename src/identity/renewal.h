// Background certificate renewal.
#pragma once

#include "base/channel.h"
#include "base/crypto.h"
#include "base/datetime.h"
#include "base/error.h"
#include "identity/identity_update.h"
#include "platform/clock.h"
#include "receipts/identity.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct RenewalContext {
  SigningKey signing_key;
  std::string public_key_b64;
  std::filesystem::path identity_path;
  std::string base_url;
  Sender<IdentityUpdate> identity_tx;
};

// Starts the detached thread "corvane-renew" running run_renewal_loop; clock
// must outlive it. Error "spawn renew thread: {}".
Status spawn_renewal_thread(RenewalContext context, Clock& clock);

// Every interval, for ever: one renewal cycle. Reads the interval from
// CORVANE_RENEW_INTERVAL_SECS once, before the first sleep.
[[noreturn]] void run_renewal_loop(RenewalContext context, Clock& clock);

// One cycle without its sleep: reads "identity.json" afresh and, when the
// certificate is this agent's and due, asks the service for a renewed one.
// Prints the renewed, REVOKED or deferral line; sends installed or revoked.
void run_renewal_cycle(const RenewalContext& context, Clock& clock);

// The check interval in seconds from the variable's value (nullopt when
// unset or not UTF-8): an optional "+" and digits fitting 64 bits, else
// 3600; never below 5.
uint64_t renewal_interval_secs(std::optional<std::string_view> value);

// Due once half the lifetime has passed: 2 × elapsed ≥ max(lifetime, 1), in
// whole seconds truncated toward zero.
bool is_renewal_due(const IdentityCertificate& cert, UtcTime now);

// The signed request body: {"pubkey":…,"signature":…,"timestamp":…}, the
// signature over "{tag}:{pubkey}:{timestamp}" with the "+00:00" timestamp.
std::string renewal_request_body(const SigningKey& key, std::string_view public_key_b64, UtcTime now);

// The renewal tag agreed with the enrollment service.
std::string_view renewal_tag();

}  // namespace corvane
