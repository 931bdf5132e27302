// Enrollment with the enrollment service, one thread per enrollment.
#pragma once

#include "base/channel.h"
#include "base/datetime.h"
#include "base/error.h"
#include "identity/identity_update.h"
#include "platform/clock.h"
#include "platform/launcher.h"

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

// What an enrollment uses of the platform: the command open for the
// service's start page, and the clock of its 2 s pauses and 300 s deadline.
// Both must outlive the thread.
struct EnrollmentServices {
  Launcher& launcher;
  Clock& clock;
};

// Starts the detached thread "corvane-enrollment"; its one outcome arrives
// on request.outcome_tx. Error "spawn enrollment thread: {}" (the request is
// then dropped).
Status spawn_enrollment_thread(EnrollmentRequest request, EnrollmentServices services);

// The thread's body: opens the start page (through a redirect file, as the
// session and the invite are the user's alone; the address printed without
// its query), polls "/enroll/result" every 2 s
// for at most 300 s, installs a certificate bound to the agent's key as
// "identity.json", and sends exactly one installed or failed update.
void run_enrollment(EnrollmentRequest request, EnrollmentServices services);

}  // namespace corvane
