// Enrollment, renewal and onboarding arrive with their own work. Until then
// these entry points start no thread; an enrollment reports its one outcome
// at once as failed, so the menu never waits for an outcome that cannot come.
#include "identity/enrollment.h"
#include "identity/renewal.h"
#include "identity/welcome.h"

namespace corvane {

Status spawn_enrollment_thread(EnrollmentRequest request) {
  (void)request.outcome_tx.send(IdentityFailed{"enrollment is not available in this build"});
  return ok_status();
}

Status spawn_renewal_thread(RenewalContext) { return ok_status(); }

Status start_welcome_wizard(WelcomeContext) { return ok_status(); }

}  // namespace corvane
