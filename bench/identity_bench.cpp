// The onboarding page polls "/api/state" every 1500 ms; the renewal signs
// one body per cycle; every enrollment and renewal reads one reply body.
#include "identity/http_client.h"
#include "identity/renewal.h"
#include "identity/service_client.h"
#include "identity/welcome.h"
#include "welcome_bench_server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using bench::BenchWelcomeServer;

// Only the first seed byte is set, giving the same key on every run.
SigningKey bench_key() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 1;
  return SigningKey::from_seed(seed);
}

IdentityCertificate bench_cert() {
  IdentityCertificate c;
  c.claim.schema = "identity.v1";
  c.claim.subject = {"Ada Lovelace", "ada@example.org", "Lovelace & Co", std::nullopt};
  // The certificate carries bench_key's public key, so it matches the key that signs renewals.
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
  BenchWelcomeServer welcome("corvane-identity-bench");
  auto client = HttpClient::build(std::chrono::seconds(10));
  for (auto _ : state) {
    // One client for all iterations, so every poll after the first reuses its connection; the
    // token goes in the t query parameter.
    auto reply = client->get(welcome.base + "/api/state?t=" + welcome.token);
    if (!reply || reply->status != 200) state.SkipWithError("no state reply");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_WelcomeStatePoll)->Unit(benchmark::kMicrosecond);

// The same poll on a fresh connection while range(0) other connections
// stall: a third idle, a third with half a header, a third with half a body.
// "max_ms" is the slowest reply seen.
void BM_WelcomeStatePollBesideStalledConnections(benchmark::State& state) {
  BenchWelcomeServer welcome("corvane-identity-bench-stalled");
  std::vector<int> stalled;
  // By i % 3: nothing sent; a request line and header with no closing blank line; or a POST
  // announcing 100 body bytes but sending only 9. With 300 that is 100 of each.
  for (int64_t i = 0; i < state.range(0); ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(welcome.port()));
    // A failed connect is reported but the loop goes on, and the descriptor is still kept.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect failed");
    const char* part = i % 3 == 1   ? "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       : i % 3 == 2 ? "POST /api/enroll HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"invite\""
                                    : "";
    (void)::send(fd, part, std::strlen(part), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  double max_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    // A new client each iteration, so the connect is inside the timed span.
    auto client = HttpClient::build(std::chrono::seconds(10));  // a new connection each time
    auto reply = client->get(welcome.base + "/api/state?t=" + welcome.token);
    if (!reply || reply->status != 200) state.SkipWithError("no state reply");
    // max_ms covers every iteration, including the first connection.
    max_ms =
        std::max(max_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  state.counters["max_ms"] = max_ms;
  // The stalled connections stay open through the whole timed loop and are closed only afterwards.
  for (int fd : stalled) ::close(fd);
}
BENCHMARK(BM_WelcomeStatePollBesideStalledConnections)->Arg(16)->Arg(300)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_RenewalRequestBody(benchmark::State& state) {
  const SigningKey key = bench_key();
  const std::string pubkey = base64_encode(key.public_key());
  const UtcTime now = *parse_rfc3339("2026-06-01T12:00:00.123Z");
  for (auto _ : state) benchmark::DoNotOptimize(renewal_request_body(key, pubkey, now));
}
BENCHMARK(BM_RenewalRequestBody)->Unit(benchmark::kMicrosecond);

void BM_FetchIdentityCertificate(benchmark::State& state) {
  std::string body;
  // The certificate is serialized once; each iteration only parses the same 200 reply.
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
