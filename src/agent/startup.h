// Start-up: from process start to the running event loop, on the main
// thread, over the given platform.
#pragma once

#include "base/error.h"
#include "platform/platform.h"
#include "receipts/identity.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane {

// The certificate in "identity.json" when it is bound to public_key_b64.
// No file (its metadata unreadable): none, silently. Another key: prints
// "[corvane-agent] ignoring identity.json — bound to a different key" and
// gives none. Errors (fatal): "read identity.json" or "parse identity.json"
// over the cause. Validity and the issuer's signature are not looked at.
Result<std::optional<IdentityCertificate>> load_identity_at_startup(const std::filesystem::path& identity,
                                                                    std::string_view public_key_b64);

// Runs the agent: start-up, then the event loop until Quit. Returns the exit
// status: 0 after Quit or when another agent holds the lock; 1 after a fatal
// start-up failure, reported as "Error: …" with its causes.
int run_agent(Platform& platform);

}  // namespace corvane
