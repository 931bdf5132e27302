/*
 * Runs one browser-driven enrollment. enroll makes a fresh session id, opens the start URL through
 * a redirect file, then polls the result URL with an HttpClient until a 2xx reply, the deadline or
 * an early error. take_certificate parses that reply, checks that the certificate is bound to the
 * request's public key, and installs it before returning it. run_enrollment turns the outcome into
 * one installed or failed update, and spawn_enrollment_thread runs it on a detached thread that
 * owns the request.
 */
#include "identity/enrollment.h"

#include "base/diag.h"
#include "base/named_thread.h"
#include "identity/http_status.h"
#include "identity/redirect_file.h"
#include "identity/service_client.h"
#include "identity/url_builder.h"
#include "identity/uuid.h"

#include <chrono>

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 2s;
constexpr auto kTimeAllowed = 300s;

Result<IdentityCertificate> take_certificate(HttpReply reply, const EnrollmentRequest& request) {
  auto cert = fetch_identity_certificate(std::move(reply));
  if (!cert) return std::move(cert).error().context("parse identity certificate from /enroll/result");
  // The key check comes before install, so a certificate for another key is never written to
  // identity_path.
  if (!is_bound_to_key(*cert, request.public_key_b64)) {
    return Error("enroll service returned a cert bound to a different key — refusing");
  }
  if (auto failure = install_identity_file(*cert, request.identity_path)) {
    // A failure while writing the temporary file is returned as it is; failures at the later
    // install steps get the install context.
    if (failure->step == InstallStep::write_tmp) return std::move(failure->error);
    return std::move(failure->error).context("install identity.json");
  }
  const Subject& who = cert->claim.subject;
  diagf("enrolled: {} <{}> ({}) — receipts will now carry this identity", who.name, who.email, who.organization);
  return cert;
}

Result<IdentityCertificate> enroll(const EnrollmentRequest& request, EnrollmentServices services) {
  auto session_id = random_uuid_v4();
  if (!session_id) return std::move(session_id).error().context("make enrollment session id");

  // The same session id goes into the start URL and the result URL, which ties the browser session
  // to this poll.
  QueryPairs pairs{{"pubkey", request.public_key_b64}, {"org", request.org}, {"session_id", *session_id}};
  if (request.invite) pairs.emplace_back("invite", *request.invite);
  auto start_url = url_with_query(request.base_url + "/enroll/start", pairs);
  if (!start_url) return std::move(start_url).error().context("build start url");

  diagf("enrollment: opening browser → {}", address_without_query(*start_url));
  if (auto st = open_through_redirect_file(services.launcher, *start_url, request.identity_path.parent_path()); !st) {
    return std::move(st).error().context("open browser for enrollment");
  }

  auto client = HttpClient::build(kServiceTimeout);
  if (!client) return std::move(client).error().context("build http client");

  const std::string result_url = request.base_url + "/enroll/result?session_id=" + *session_id;
  // Checked only before each poll: a request begun in time may still bring
  // the certificate.
  const auto deadline = services.clock.now_monotonic() + kTimeAllowed;
  // On each pass a 2xx reply ends the loop through take_certificate. A 404 means not ready yet and
  // waits quietly. Any other status or transport error is logged, and the poll is retried after
  // kPollInterval.
  for (;;) {
    if (services.clock.now_monotonic() > deadline) {
      return Error("enrollment timed out — please click Enroll identity… again");
    }
    auto reply = client->get(result_url);
    if (!reply) {
      diagf("enrollment poll error (will retry): {}", reply.error());
    } else if (reply->status >= 200 && reply->status <= 299) {
      return take_certificate(std::move(*reply), request);
    } else if (reply->status != 404) {
      diagf("enrollment poll: unexpected status {}", http_status_text(reply->status));
    }
    services.clock.sleep_for(kPollInterval);
  }
}

}  // namespace

void run_enrollment(EnrollmentRequest request, EnrollmentServices services) {
  auto outcome = enroll(request, services);
  // A receiver that is gone drops the outcome without notice.
  if (outcome) {
    (void)request.outcome_tx.send(IdentityInstalled{std::move(*outcome)});
  } else {
    (void)request.outcome_tx.send(IdentityFailed{outcome.error().display_chain()});
  }
}

Status spawn_enrollment_thread(EnrollmentRequest request, EnrollmentServices services) {
  // The request is moved into the lambda, but services holds only references, so the launcher and
  // clock are shared with the caller.
  auto started = spawn_detached_thread("corvane-enrollment", [request = std::move(request), services]() mutable {
    run_enrollment(std::move(request), services);
  });
  if (!started) return Error("spawn enrollment thread: " + started.error().display());
  return ok_status();
}

}  // namespace corvane
