// Background certificate renewal.
#pragma once

#include "identity/identity_update.h"
#include "platform/channel.h"
#include "receipts/crypto.h"
#include "receipts/error.h"

#include <filesystem>
#include <string>

namespace corvane {

struct RenewalContext {
  SigningKey signing_key;
  std::string public_key_b64;
  std::filesystem::path identity_path;
  std::string base_url;
  Sender<IdentityUpdate> identity_tx;
};

// Starts the detached thread "corvane-renew". Error "spawn renew thread: {}".
Status spawn_renewal_thread(RenewalContext context);

}  // namespace corvane
