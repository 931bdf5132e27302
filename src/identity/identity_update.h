// The message of the identity channel: an enrollment's, a renewal's or the
// onboarding relay's outcome.
#pragma once

#include "receipts/identity.h"

#include <string>
#include <variant>

namespace corvane {

struct IdentityInstalled {
  IdentityCertificate certificate;
};
struct IdentityRevoked {};
struct IdentityFailed {
  std::string error;  // the error with its causes, joined by ": "
};

using IdentityUpdate = std::variant<IdentityInstalled, IdentityRevoked, IdentityFailed>;

}  // namespace corvane
