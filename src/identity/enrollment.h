// Enrollment with the enrollment service, one thread per enrollment.
#pragma once

#include "identity/identity_update.h"
#include "platform/channel.h"
#include "receipts/error.h"

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

struct EnrollmentRequest {
  std::string public_key_b64;
  std::string org;
  std::optional<std::string> invite;
  std::filesystem::path identity_path;
  std::string base_url;
  Sender<IdentityUpdate> outcome_tx;
};

// CORVANE_ENROLL_URL when set and valid UTF-8 (even empty), else the
// built-in default origin.
std::string enroll_base_url();

// Starts the detached thread "corvane-enrollment"; its one outcome arrives
// on request.outcome_tx. Error "spawn enrollment thread: {}".
Status spawn_enrollment_thread(EnrollmentRequest request);

}  // namespace corvane
