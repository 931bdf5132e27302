// The onboarding page polls "/api/state" every 1500 ms; the renewal signs
// one body per cycle; every enrollment and renewal reads one reply body.
#include "identity/http_client.h"
#include "identity/renewal.h"
#include "identity/service_client.h"
#include "identity/welcome.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

class AddressLauncher : public Launcher {
 public:
  Status open(std::string_view target) override {
    std::lock_guard lock(mu_);
    if (address_.empty()) address_ = target;
    cv_.notify_all();
    return ok_status();
  }
  std::string wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !address_.empty(); });
    return address_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string address_;
};

class TrustedAccessibility : public Accessibility {
 public:
  bool is_process_trusted(bool) override { return true; }
  FocusReads read_focus() override { return {}; }
};

SigningKey bench_key() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 1;
  return SigningKey::from_seed(seed);
}

IdentityCertificate bench_cert() {
  IdentityCertificate c;
  c.claim.schema = "identity.v1";
  c.claim.subject = {"Ada Lovelace", "ada@example.org", "Lovelace & Co", std::nullopt};
  c.claim.public_key_b64 = base64_encode(bench_key().public_key());
  c.claim.issuer = "Bench";
  c.claim.issuer_pubkey_b64 = "aXNzdWVy";
  c.claim.enrollment_method = "email";
  c.claim.issued_at = *parse_rfc3339("2026-01-01T10:00:00Z");
  c.claim.expires_at = *parse_rfc3339("2027-01-01T10:00:00Z");
  c.issuer_signature_b64 = std::string(88, 'A');
  return c;
}

// One GET "/api/state" through the real loopback server, connection reused.
void BM_WelcomeStatePoll(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "corvane-identity-bench";
  std::filesystem::create_directories(dir);
  AddressLauncher launcher;
  TrustedAccessibility accessibility;
  auto [tx, rx] = make_channel<IdentityUpdate>();
  WelcomeServices services{launcher, accessibility, system_clock()};
  std::thread server([&, tx = tx] {
    (void)run_welcome_server(WelcomeContext{tx, dir, dir / "identity.json", "k", "http://127.0.0.1:1", false}, services);
  });
  const std::string address = launcher.wait();
  const std::string base = address.substr(0, address.find("/?t="));
  const std::string token = address.substr(address.find("?t=") + 3);
  auto client = HttpClient::build(std::chrono::seconds(10));
  for (auto _ : state) {
    auto reply = client->get(base + "/api/state?t=" + token);
    if (!reply || reply->status != 200) state.SkipWithError("no state reply");
    benchmark::DoNotOptimize(reply);
  }
  (void)client->post_json(base + "/api/done?t=" + token, "{}");
  server.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WelcomeStatePoll)->Unit(benchmark::kMicrosecond);

void BM_RenewalRequestBody(benchmark::State& state) {
  const SigningKey key = bench_key();
  const std::string pubkey = base64_encode(key.public_key());
  const UtcTime now = *parse_rfc3339("2026-06-01T12:00:00.123Z");
  for (auto _ : state) benchmark::DoNotOptimize(renewal_request_body(key, pubkey, now));
}
BENCHMARK(BM_RenewalRequestBody)->Unit(benchmark::kMicrosecond);

void BM_FetchIdentityCertificate(benchmark::State& state) {
  std::string body;
  write_identity_certificate_json(bench_cert(), body);
  for (auto _ : state) {
    auto cert = fetch_identity_certificate(HttpReply{200, body});
    benchmark::DoNotOptimize(cert);
  }
}
BENCHMARK(BM_FetchIdentityCertificate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
