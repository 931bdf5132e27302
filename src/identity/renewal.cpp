/*
 * Renews the agent's identity certificate in the background. run_renewal_loop reads the interval
 * once, then sleeps and runs one cycle, for ever. Each cycle rereads the identity file, and posts
 * a signed body to the service's /enroll/renew only when the certificate is bound to this agent's
 * key and past half its lifetime. A 403 removes the file and sends IdentityRevoked; a 2xx
 * certificate is checked, installed and sent as IdentityInstalled; any other failure is printed as
 * a deferral and tried again next cycle.
 */
#include "identity/renewal.h"

#include "base/diag.h"
#include "base/file_io.h"
#include "base/json_write.h"
#include "base/named_thread.h"
#include "base/text.h"
#include "identity/http_status.h"
#include "identity/service_client.h"

#include <cstdlib>

namespace corvane {

namespace {

// The tag is set by the build. It is the first field of the colon-separated signed text, so having
// no colon means the first colon always ends the tag.
constexpr std::string_view kRenewalTag = CORVANE_RENEWAL_TAG;
static_assert(kRenewalTag.size() == 13 && kRenewalTag.find(':') == std::string_view::npos,
              "the renewal tag is 13 characters without a colon");

// Both values are in seconds: the interval used when the variable is unset or malformed, and the
// floor for any value it gives.
constexpr uint64_t kDefaultInterval = 3600;
constexpr uint64_t kMinimumInterval = 5;

// A FIFO or a device in its place is refused, not waited on.
std::optional<std::string> read_utf8_text(const std::filesystem::path& path) {
  auto text = read_utf8_file(path, kMaxIdentityFileBytes);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// "YYYY-MM-DD HH:MM:SS[.fraction] UTC".
std::string human_utc(UtcTime t) {
  std::string s = format_utc(t);
  // format_utc's date and time meet at index 10, and that character becomes a blank; the trailing
  // "Z" then gives way to " UTC".
  s[10] = ' ';
  s.pop_back();  // the "Z"
  return s + " UTC";
}

// A failed cycle's reason, or nothing when the cycle had nothing to say.
std::optional<std::string> renew_once(const RenewalContext& ctx, Clock& clock) {
  // A missing or unreadable file, an unparsable certificate, a certificate for another key, or one
  // not yet due each end the cycle with nothing printed.
  auto text = read_utf8_text(ctx.identity_path);
  if (!text) return std::nullopt;
  auto cert = parse_identity_certificate(*text);
  if (!cert || !is_bound_to_key(*cert, ctx.public_key_b64)) return std::nullopt;
  if (!is_renewal_due(*cert, clock.now_utc())) return std::nullopt;

  const std::string body = renewal_request_body(ctx.signing_key, ctx.public_key_b64, clock.now_utc());
  auto client = HttpClient::build(kServiceTimeout);
  if (!client) return "http client: " + client.error().display();
  auto reply = client->post_json(ctx.base_url + "/enroll/renew", body);
  if (!reply) return "renew request: " + reply.error().display();
  // A 403 is taken as revocation. The file is removed under the install lock and IdentityRevoked
  // is sent, with a failed send ignored; the REVOKED line stands in for any deferral line.
  if (reply->status == 403) {
    diag("account REVOKED — dropping identity, issuing disabled");
    remove_identity_file(ctx.identity_path);
    (void)ctx.identity_tx.send(IdentityRevoked{});
    return std::nullopt;
  }
  if (reply->status < 200 || reply->status > 299) return "renew status " + http_status_text(reply->status);

  auto renewed = fetch_identity_certificate(std::move(*reply));
  if (!renewed) return "parse renewed cert: " + renewed.error().display();
  // The key is checked again on the reply, so the file never receives a certificate for another
  // key.
  if (!is_bound_to_key(*renewed, ctx.public_key_b64)) return std::string("renewed cert bound to a different key");
  if (auto failure = install_identity_file(*renewed, ctx.identity_path)) {
    const char* what = failure->step == InstallStep::write_tmp ? "write identity: " : "install identity: ";
    return what + failure->error.display();
  }
  diagf("certificate renewed (valid to {})", human_utc(renewed->claim.expires_at));
  (void)ctx.identity_tx.send(IdentityInstalled{std::move(*renewed)});
  return std::nullopt;
}

}  // namespace

std::string_view renewal_tag() { return kRenewalTag; }

// Examples: "+30" gives 30 and "3" gives 5. "+", "", "-7", " 9" and "1e3" each give 3600.
uint64_t renewal_interval_secs(std::optional<std::string_view> value) {
  if (!value) return kDefaultInterval;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultInterval;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultInterval;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // This stops before n*10+d would pass UINT64_MAX. With n=1844674407370955161, d=5 reaches
    // exactly UINT64_MAX, but d=6 is refused and gives the default.
    if (n > (UINT64_MAX - d) / 10) return kDefaultInterval;
    n = n * 10 + d;
  }
  return n < kMinimumInterval ? kMinimumInterval : n;
}

bool is_renewal_due(const IdentityCertificate& cert, UtcTime now) {
  // Example: with a 86400 s lifetime the certificate is due from elapsed 43200 on. A lifetime of
  // zero or less counts as 1, so it is due after one second. A now before issued_at is never due.
  const int64_t lifetime = whole_seconds_between(cert.claim.issued_at, cert.claim.expires_at);
  const int64_t elapsed = whole_seconds_between(cert.claim.issued_at, now);
  return 2 * elapsed >= std::max<int64_t>(lifetime, 1);
}

std::string renewal_request_body(const SigningKey& key, std::string_view public_key_b64, UtcTime now) {
  const std::string timestamp = format_utc_offset(now);
  std::string signed_text;
  // The same timestamp string goes into the body, so the signed text can be rebuilt from the
  // body's fields and the tag.
  signed_text.append(kRenewalTag).append(":").append(public_key_b64).append(":").append(timestamp);
  const auto signature = key.sign(signed_text);
  std::string body;
  ObjectWriter w(body);
  w.field_str("pubkey", public_key_b64);
  w.field_str("signature", base64_encode(signature));
  w.field_str("timestamp", timestamp);
  w.finish();
  return body;
}

void run_renewal_cycle(const RenewalContext& context, Clock& clock) {
  if (auto reason = renew_once(context, clock)) diagf("renewal deferred: {}", *reason);
}

void run_renewal_loop(RenewalContext context, Clock& clock) {
  const char* raw = std::getenv("CORVANE_RENEW_INTERVAL_SECS");
  std::optional<std::string_view> value;
  if (raw && is_valid_utf8(raw)) value = raw;
  const uint64_t interval = renewal_interval_secs(value);
  for (;;) {
    // Nothing is checked at start-up. Slept a day at a time so that any
    // 64-bit interval fits the clock's nanoseconds.
    for (uint64_t left = interval; left > 0;) {
      // Example: a 200000 s interval sleeps 86400, 86400, then 27200 before its cycle. The first
      // cycle comes only after one full interval.
      const uint64_t step = std::min<uint64_t>(left, 86400);
      clock.sleep_for(std::chrono::seconds(step));
      left -= step;
    }
    run_renewal_cycle(context, clock);
  }
}

Status spawn_renewal_thread(RenewalContext context, Clock& clock) {
  Clock* c = &clock;
  auto started = spawn_detached_thread(
      "corvane-renew", [context = std::move(context), c]() mutable { run_renewal_loop(std::move(context), *c); });
  if (!started) return Error("spawn renew thread: " + started.error().display());
  return ok_status();
}

}  // namespace corvane
