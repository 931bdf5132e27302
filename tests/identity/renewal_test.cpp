/*
 * Exercises the renewal side of an agent identity: reading the interval setting, deciding when a
 * certificate is half-way through its life, building the signed request body, running one renewal
 * cycle against a local test enrollment service, and the background loop. The cycle tests share a
 * fixture that writes the certificate file into a temp directory and holds the receiving end of
 * the channel on which a cycle reports installed or revoked identities. It also captures stderr,
 * because the line a cycle prints is its only other output. Each posted body is checked with
 * OpenSSL directly, apart from the signing code under test.
 */
#include "identity/renewal.h"

#include "base/json_read.h"
#include "base/named_thread.h"
#include "fakes/manual_clock.h"
#include "identity_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testing::ManualClock;
using testing::TempDir;
using testing::TestEnrollService;

// Checks an Ed25519 signature with OpenSSL itself.
bool openssl_verifies(std::span<const uint8_t> pubkey, std::string_view msg, std::span<const uint8_t> sig) {
  // Builds a key from the raw public-key bytes; a null key or context makes the result false
  // without a crash, and both free calls accept null.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pubkey.data(), pubkey.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 runs in one-shot mode here: the init call takes no digest, and a single verify call
  // checks the whole message.
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Checks a posted body as the service would: the three members and a
// signature over "tag:pubkey:timestamp".
void expect_valid_renewal_body(std::string_view body) {
  // The ASSERT macros in this helper return from the helper only, not from the calling test.
  auto v = parse_json_value(body);
  ASSERT_TRUE(v.ok()) << body;
  // Exactly three members are allowed, so an extra member fails here even when the signature is
  // good.
  ASSERT_EQ(v->members().size(), 3u);
  const std::string pubkey = v->find("pubkey")->as_string();
  const std::string timestamp = v->find("timestamp")->as_string();
  auto sig = base64_decode(v->find("signature")->as_string());
  ASSERT_TRUE(sig.ok());
  auto raw_key = base64_decode(pubkey);
  ASSERT_TRUE(raw_key.ok());
  // The signed text joins the tag, the base64 public key and the timestamp string exactly as sent
  // in the body, with colons between them.
  EXPECT_TRUE(openssl_verifies(*raw_key, std::string(renewal_tag()) + ":" + pubkey + ":" + timestamp, *sig));
  // One extra trailing byte must break the signature, which shows the verify call really compares
  // the message.
  EXPECT_FALSE(openssl_verifies(*raw_key, std::string(renewal_tag()) + ":" + pubkey + ":" + timestamp + " ", *sig));
}

TEST(RenewalInterval, ReadsAnOptionalPlusAndDigitsOnly) {
  // Each pair is the variable's text (unset is nullopt) and the expected seconds. Anything other
  // than one optional leading plus followed by decimal digits gives 3600. Results under 5 are
  // raised to 5, so "4" gives 5 and "6" stays 6. The largest 64-bit value is accepted, while one
  // more overflows back to 3600.
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 3600},
      {"+60", 60},
      {"60", 60},
      {"-60", 3600},
      {"+", 3600},
      {"1e3", 3600},
      {"", 3600},
      {"60 ", 3600},
      {" 60", 3600},
      {"0", 5},
      {"4", 5},
      {"5", 5},
      {"6", 6},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 3600},
      {"100000000000000000000", 3600},
      {"++6", 3600},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(renewal_interval_secs(text), expected) << (text ? *text : "<unset>");
  }
}

TEST(RenewalDue, AtHalfTheLifetimeInWholeSeconds) {
  struct Case {
    const char* issued;
    const char* expires;
    const char* now;
    bool due;
  };
  // With a one-hour certificate the mark is 30 minutes in: 10:29:59.999 is a millisecond short and
  // not due, while 10:30:00 is due. A zero lifetime is not due 0.999 s after issue, an expiry
  // before issue is due one second after issue, and a clock before issue is never due.
  const Case cases[] = {
      {"2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z", "2026-01-01T10:29:59.999Z", false},
      {"2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z", "2026-01-01T10:30:00Z", true},
      {"2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z", "2027-01-01T00:00:00Z", true},  // already expired
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z", "2026-01-01T10:00:00.999Z", false},
      {"2026-01-01T10:00:00Z", "2026-01-01T09:00:00Z", "2026-01-01T10:00:01Z", true},
      {"2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z", "2026-01-01T09:00:00Z", false},  // issued in the future
  };
  for (const auto& c : cases) {
    // The key text "k" is irrelevant here; only the three times decide the result.
    EXPECT_EQ(is_renewal_due(testing::make_cert("k", c.issued, c.expires), *parse_rfc3339(c.now)), c.due)
        << c.issued << " " << c.expires << " at " << c.now;
  }
}

TEST(RenewalBody, ThreeMembersInByteOrderSignedOverTheTimestamp) {
  const SigningKey key = testing::agent_key();
  const std::string pubkey = testing::agent_pubkey();
  // The second clock value has a quarter second, so the stamp gains three millisecond digits (.25
  // becomes .250); a whole second carries no fraction, and both end in +00:00 rather than Z.
  for (auto [now, stamp] : {std::pair{"2026-03-04T05:06:07Z", "2026-03-04T05:06:07+00:00"},
                            std::pair{"2026-03-04T05:06:07.25Z", "2026-03-04T05:06:07.250+00:00"}}) {
    const std::string body = renewal_request_body(key, pubkey, *parse_rfc3339(now));
    const std::string text = std::string(renewal_tag()) + ":" + pubkey + ":" + stamp;
    // Ed25519 signing is deterministic, so signing the same text again must reproduce the body's
    // signature byte for byte.
    const std::string expected_sig = base64_encode(key.sign(text));
    // A 64-byte signature in padded base64 takes 22 groups of up to 3 bytes, each written as 4
    // characters, giving 88.
    EXPECT_EQ(expected_sig.size(), 88u);
    // The members appear in byte order (pubkey, signature, timestamp) with no whitespace anywhere.
    EXPECT_EQ(body,
              R"({"pubkey":")" + pubkey + R"(","signature":")" + expected_sig + R"(","timestamp":")" + stamp + R"("})");
    expect_valid_renewal_body(body);
  }
  EXPECT_EQ(renewal_tag().size(), 13u);
}

// Each test gets a fresh temp directory, a fresh test service, a manual clock and one channel. The
// sender lives in the context and the test keeps the receiver.
class RenewalCycleTest : public ::testing::Test {
 protected:
  RenewalCycleTest() {
    // The receiver and context sit in optionals because both come from this single make_channel
    // call inside the constructor body.
    auto [tx, rx] = make_channel<IdentityUpdate>();
    rx_.emplace(std::move(rx));
    context_.emplace(RenewalContext{testing::agent_key(), testing::agent_pubkey(), identity_path(), service_.base_url(),
                                    std::move(tx)});
  }
  std::filesystem::path identity_path() const { return dir_.path() / "identity.json"; }
  void install(const IdentityCertificate& c) {
    testing::write_file(identity_path(), identity_certificate_to_json_pretty(c));
  }
  // One cycle; what it printed.
  std::string cycle() {
    ::testing::internal::CaptureStderr();
    // Every cycle in a test uses the same context and clock, so repeated calls see state carried
    // over in the file and in the service's record.
    run_renewal_cycle(*context_, clock_);
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir dir_;
  TestEnrollService service_;
  ManualClock clock_{*parse_rfc3339("2026-01-01T10:30:00Z")};  // half-way through make_cert's hour
  std::optional<Receiver<IdentityUpdate>> rx_;
  std::optional<RenewalContext> context_;
};

TEST_F(RenewalCycleTest, DueCertificateIsRenewedWithASignedRequest) {
  install(testing::make_cert(testing::agent_pubkey()));
  const IdentityCertificate renewed =
      testing::make_cert(testing::agent_pubkey(), "2026-01-01T10:30:00Z", "2026-02-01T10:30:00.5Z");
  service_.on_renew([&](auto&, auto& res) { res.set_content(testing::cert_json(renewed), "application/json"); });

  // The expiry's half second appears as .500 in the printed UTC time.
  EXPECT_EQ(cycle(), "[corvane-agent] certificate renewed (valid to 2026-02-01 10:30:00.500 UTC)\n");
  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/enroll/renew");
  EXPECT_EQ(seen[0].content_type, "application/json");
  expect_valid_renewal_body(seen[0].body);
  // The timestamp comes from the fixture clock, not from the wall clock.
  EXPECT_THAT(seen[0].body, HasSubstr(R"("timestamp":"2026-01-01T10:30:00+00:00")"));
  EXPECT_EQ(testing::read_file(identity_path()), identity_certificate_to_json_pretty(renewed));
  auto update = rx_->try_recv();
  // A successful renewal also reports the installed certificate once on the channel.
  ASSERT_TRUE(update && std::holds_alternative<IdentityInstalled>(*update));
  EXPECT_EQ(std::get<IdentityInstalled>(*update).certificate, renewed);

  // The renewed certificate is measured next: not due for another half-life.
  EXPECT_EQ(cycle(), "");
  EXPECT_EQ(service_.seen().size(), 1u);
}

// The service returns the very certificate that was due. The clock never moves, so the copy stays
// half-way through its hour and each of the three cycles renews, rewrites and reports again.
TEST_F(RenewalCycleTest, SameCertificateBackIsRenewedEveryCycle) {
  const IdentityCertificate cert = testing::make_cert(testing::agent_pubkey());
  install(cert);
  service_.on_renew([&](auto&, auto& res) { res.set_content(testing::cert_json(cert), "application/json"); });
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(cycle(), HasSubstr("certificate renewed (valid to 2026-01-01 11:00:00 UTC)"));
    EXPECT_TRUE(rx_->try_recv().has_value());
  }
  EXPECT_EQ(service_.seen().size(), 3u);
}

TEST_F(RenewalCycleTest, RevocationDropsTheIdentityOnce) {
  install(testing::make_cert(testing::agent_pubkey()));
  // A 403 reply is treated as revocation.
  service_.on_renew([](auto&, auto& res) { res.status = 403; });
  EXPECT_EQ(cycle(), "[corvane-agent] account REVOKED — dropping identity, issuing disabled\n");
  // Revocation deletes the identity file, which is why the next cycle finds nothing to renew and
  // prints nothing.
  EXPECT_FALSE(std::filesystem::exists(identity_path()));
  auto update = rx_->try_recv();
  ASSERT_TRUE(update && std::holds_alternative<IdentityRevoked>(*update));
  EXPECT_EQ(cycle(), "") << "nothing left to renew";
  EXPECT_FALSE(rx_->try_recv().has_value());
  // Only the first cycle reached the service.
  EXPECT_EQ(service_.seen().size(), 1u);
}

TEST_F(RenewalCycleTest, NothingToDoIsSilentAndSendsNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  // Each case leaves a file state that a cycle must skip: absent, bytes that are not UTF-8, JSON
  // that is no certificate, a certificate for another public key, or a 3601-second lifetime whose
  // half-way mark falls half a second after the clock's 10:30:00.
  const Case cases[] = {
      {"missing", [] {}},
      {"not UTF-8", [&] { testing::write_file(identity_path(), "\xff\xfe"); }},
      {"not a certificate", [&] { testing::write_file(identity_path(), "{}"); }},
      {"another key", [&] { install(testing::make_cert(testing::agent_pubkey() + "x")); }},
      {"not yet due",
       [&] { install(testing::make_cert(testing::agent_pubkey(), "2026-01-01T10:00:00Z", "2026-01-01T11:00:01Z")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first keeps one case's file from leaking into the next; removing a missing
    // file is not an error.
    std::filesystem::remove(identity_path());
    c.setup();
    EXPECT_EQ(cycle(), "");
  }
  // No case may contact the service or send a report.
  EXPECT_TRUE(service_.seen().empty());
  EXPECT_FALSE(rx_->try_recv().has_value());
}

TEST_F(RenewalCycleTest, FailuresDeferWithTheirReasons) {
  const IdentityCertificate cert = testing::make_cert(testing::agent_pubkey());
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> reply;
    std::string line;
  };
  // Each reply defers renewal with its own reason line: a status error (599 has no standard reason
  // text), a body that is JSON but no certificate, and a certificate bound to another key.
  const std::vector<Case> cases = {
      {"500", [](auto& res) { res.status = 500; }, "renew status 500 Internal Server Error"},
      {"599", [](auto& res) { res.status = 599; }, "renew status 599 <unknown status code>"},
      {"not a certificate", [](auto& res) { res.set_content("[]", "application/json"); },
       "parse renewed cert: error decoding response body"},
      {"another key",
       [](auto& res) { res.set_content(testing::cert_json(testing::make_cert("other")), "application/json"); },
       "renewed cert bound to a different key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(cert);
    // The handler captures c by reference and is replaced on each pass before that pass's cycle
    // runs.
    service_.on_renew([&](auto&, httplib::Response& res) { c.reply(res); });
    EXPECT_EQ(cycle(), "[corvane-agent] renewal deferred: " + c.line + "\n");
    // A deferred renewal leaves the installed file exactly as it was.
    EXPECT_EQ(testing::read_file(identity_path()), identity_certificate_to_json_pretty(cert));
  }
  EXPECT_FALSE(rx_->try_recv().has_value());

  // No reply at all, and an unusable URL.
  std::string dead;
  {
    // A service started and destroyed inside this scope leaves a base URL where nothing listens,
    // so sending the request fails.
    TestEnrollService gone;
    dead = gone.base_url();
  }
  context_->base_url = dead;
  EXPECT_EQ(cycle(), "[corvane-agent] renewal deferred: renew request: error sending request for url (" + dead +
                         "/enroll/renew)\n");
  // An empty base URL cannot form a request URL, so the client fails before sending anything.
  context_->base_url = "";
  EXPECT_EQ(cycle(), "[corvane-agent] renewal deferred: renew request: builder error\n");
}

TEST_F(RenewalCycleTest, InstallFailuresDeferByStep) {
  install(testing::make_cert(testing::agent_pubkey()));
  const IdentityCertificate renewed =
      testing::make_cert(testing::agent_pubkey(), "2026-01-01T10:30:00Z", "2026-03-01T00:00:00Z");
  service_.on_renew([&](auto&, auto& res) { res.set_content(testing::cert_json(renewed), "application/json"); });
  // identity.json.tmp is a folder: the write fails.
  std::filesystem::create_directories(dir_.path() / "identity.json.tmp" / "x");
  // The failure names the write step and the system error, and the renewed certificate is not
  // reported on the channel.
  EXPECT_EQ(cycle(), "[corvane-agent] renewal deferred: write identity: Is a directory\n");
  std::filesystem::remove_all(dir_.path() / "identity.json.tmp");
  EXPECT_FALSE(rx_->try_recv().has_value());
}

// A clock whose sleeps wait for the test, so the loop's order shows.
class GatedClock : public ManualClock {
 public:
  using ManualClock::ManualClock;
  // Records the request and wakes any waiters. It then blocks until release_one has been called at
  // least as many times as sleeps recorded. Only after that does simulated time move forward by d,
  // outside the lock.
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= sleeps_.size(); });
    lock.unlock();
    advance(d);
  }
  // Waits until the n-th sleep has begun; returns its length.
  std::chrono::nanoseconds wait_for_sleep(size_t n) {
    // The wait is bounded at 10 s. A sleep that never begins yields -1 ns, which fails the
    // caller's equality check instead of hanging the test.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_.size() >= n; });
    return sleeps_.size() >= n ? sleeps_[n - 1] : std::chrono::nanoseconds(-1);
  }
  // Lets the oldest unreleased sleep finish.
  void release_one() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Holds the lengths of all sleeps begun, in order; its size is the count compared with
  // released_.
  std::vector<std::chrono::nanoseconds> sleeps_;
  size_t released_ = 0;
};

// With thread starts refused for this thread name, spawning returns an error that carries the
// system's message.
TEST_F(RenewalCycleTest, ARenewalThreadThatCannotStartIsAnError) {
  ManualClock clock(*parse_rfc3339("2026-01-01T10:30:00Z"));
  RefuseThreadStarts refuse("corvane-renew");
  auto st = spawn_renewal_thread(*context_, clock);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "spawn renew thread: Resource temporarily unavailable");
}

TEST_F(RenewalCycleTest, LoopSleepsFirstThenChecksEveryInterval) {
  install(testing::make_cert(testing::agent_pubkey()));
  // Every check is deferred by a 500 reply, so the file stays in place and each wake-up sends
  // exactly one request.
  service_.on_renew([](auto&, auto& res) { res.status = 500; });
  // The thread never ends; its clock lives as long as the process.
  static GatedClock* clock = new GatedClock(*parse_rfc3339("2026-01-01T10:30:00Z"));
  {
    // The variable is set only around the spawn and the first sleep; it is restored before the
    // second sleep is measured.
    testing::ScopedEnv env("CORVANE_RENEW_INTERVAL_SECS", "+7");
    ASSERT_TRUE(spawn_renewal_thread(*context_, *clock).ok());
    // "+7" is accepted because it is at least 5, and the loop's first act is this sleep.
    EXPECT_EQ(clock->wait_for_sleep(1), std::chrono::seconds(7));
  }
  EXPECT_TRUE(service_.seen().empty()) << "nothing is checked before the first sleep";
  // Releasing the first sleep lets one check run; by the time the second sleep begins, that check
  // has already sent its request.
  clock->release_one();
  EXPECT_EQ(clock->wait_for_sleep(2), std::chrono::seconds(7)) << "read once, at the start";
  EXPECT_EQ(service_.seen().size(), 1u);
}

}  // namespace
}  // namespace corvane
