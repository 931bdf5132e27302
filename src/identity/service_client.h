// The pieces the enrollment and renewal threads share when they talk to the
// enrollment service and install what it hands out as "identity.json".
// Nothing here prints or retries; every failure goes back to the caller.
#pragma once

#include "base/error.h"
#include "identity/http_client.h"
#include "receipts/identity.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane {

// Time-out of every request to the service (headers, then body).
inline constexpr std::chrono::seconds kServiceTimeout{10};

// Reads the certificate from a reply's body (its status is not looked at).
// Errors: the client's body error, or "error decoding response body" with
// the JSON reader's message as its cause.
Result<IdentityCertificate> fetch_identity_certificate(HttpReply reply);

// The key-binding check: claim.public_key_b64 equals the agent's key text
// byte for byte. Nothing else of the certificate is checked.
bool is_bound_to_key(const IdentityCertificate& cert, std::string_view public_key_b64);

// The path with its last component's extension replaced by "json.tmp" (a
// dot and "json.tmp" appended when it has none).
std::filesystem::path tmp_sibling_path(const std::filesystem::path& path);

enum class InstallStep { write_tmp, rename };
struct InstallFailure {
  InstallStep step;
  Error error;  // the system's error
};

// Writes the pretty JSON to the temporary sibling (created, truncated,
// written whole, closed), then renames it over identity_path. Installs and
// removals in this process are serialised by one lock; the rename makes
// readers see the old file or the new one, never a mix.
std::optional<InstallFailure> install_identity_file(const IdentityCertificate& cert,
                                                    const std::filesystem::path& identity_path);

// Deletes identity_path (revocation); a failure, a missing file included,
// is ignored.
void remove_identity_file(const std::filesystem::path& identity_path);

}  // namespace corvane
