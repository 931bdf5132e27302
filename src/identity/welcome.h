// The local onboarding server, started when onboarding is not finished.
#pragma once

#include "identity/identity_update.h"
#include "platform/channel.h"
#include "receipts/error.h"

#include <filesystem>
#include <string>

namespace corvane {

struct WelcomeContext {
  Sender<IdentityUpdate> identity_tx;
  std::filesystem::path data_dir;
  std::filesystem::path identity_path;
  std::string public_key_b64;
  std::string base_url;
  bool identity_installed = false;
};

// Starts the server when ".onboarded" is missing and no identity is
// installed; otherwise does nothing.
Status start_welcome_wizard(WelcomeContext context);

}  // namespace corvane
