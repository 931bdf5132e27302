#include "identity/enrollment.h"

#include "fakes/manual_clock.h"
#include "identity/url_builder.h"
#include "identity_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testing::ManualClock;
using testing::RecordingLauncher;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestEnrollService;

// A key whose Base64 holds "+", "/" and "=".
constexpr std::string_view kOddKey = "ab+c/d==";

// What one enrollment run left behind: the outcome taken from the channel (empty when none was
// sent) and everything written to stderr meanwhile.
struct EnrollmentRun {
  std::optional<IdentityUpdate> outcome;
  std::string stderr_text;
};

class EnrollmentTest : public ::testing::Test {
 protected:
  // Makes a new channel for every request and keeps its receiver in rx_, so the earlier receiver
  // is dropped and each run reads only its own outcome. It must come before run(), which
  // dereferences rx_.
  EnrollmentRequest request(std::string base_url, std::string pubkey = testing::agent_pubkey(),
                            std::optional<std::string> invite = std::nullopt, std::string org = "Acme LLP") {
    auto [tx, rx] = make_channel<IdentityUpdate>();
    rx_.emplace(std::move(rx));
    return EnrollmentRequest{std::move(pubkey), std::move(org),      std::move(invite),
                             identity_path(),   std::move(base_url), std::move(tx)};
  }
  // Blocks until run_enrollment returns on this thread, then takes the outcome without waiting; a
  // second value on the channel fails the test, since a run sends at most one.
  EnrollmentRun run(EnrollmentRequest r) {
    ::testing::internal::CaptureStderr();
    run_enrollment(std::move(r), {launcher_, clock_});
    EnrollmentRun out;
    out.stderr_text = ::testing::internal::GetCapturedStderr();
    out.outcome = rx_->try_recv();
    EXPECT_FALSE(rx_->try_recv().has_value()) << "exactly one outcome";
    return out;
  }
  // Gives the error text of an IdentityFailed outcome, or "<not failed>" for no outcome or an
  // installed one, so failed assertions print something readable either way.
  std::string failure(const EnrollmentRun& r) {
    if (!r.outcome || !std::holds_alternative<IdentityFailed>(*r.outcome)) return "<not failed>";
    return std::get<IdentityFailed>(*r.outcome).error;
  }
  // Each test's identity file lives in its own temporary folder, so runs never touch a real one.
  std::filesystem::path identity_path() const { return dir_.path() / "identity.json"; }

  // The session identifier of the opened start URL.
  std::string session_id() { return testing::query_value(launcher_.opened().at(0), "session_id"); }

  // The private runtime folder where redirect files are written for the launcher to read.
  testing::ScopedRuntimeDir runtime_;
  TempDir dir_;
  RecordingLauncher launcher_;
  // The clock starts at the issue time make_cert uses by default, inside the certificates'
  // one-hour validity.
  ManualClock clock_{*parse_rfc3339("2026-01-01T10:00:00Z")};
  // Optional so a test can drop the receiver and see how the flow behaves without one.
  std::optional<Receiver<IdentityUpdate>> rx_;
  TestEnrollService service_;
};

// Unreserved bytes stay; a space becomes "+", every other byte becomes "%" and two upper-case hex
// digits, and "é" is two UTF-8 bytes, hence two escapes. "~" is escaped too.
TEST(FormUrlencode, KeepsTheUnreservedAndEncodesTheRest) {
  EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_urlencode("a b+c/d=~"), "a+b%2Bc%2Fd%3D%7E");
  EXPECT_EQ(form_urlencode("é&"), "%C3%A9%26");
}

// Pairs are joined with "?" or, when a query is already present, "&". The URL is normalized first:
// scheme and host lower-cased, the default https port dropped, "a/.." removed. Relative URLs and
// non-HTTP schemes fail.
TEST(UrlWithQuery, AppendsWithQuestionMarkOrAmpersand) {
  EXPECT_EQ(*url_with_query("https://x.example/enroll/start", {{"a", "1"}}), "https://x.example/enroll/start?a=1");
  EXPECT_EQ(*url_with_query("https://x.example/s?k=v", {{"a", "1"}, {"b", "2"}}), "https://x.example/s?k=v&a=1&b=2");
  EXPECT_EQ(*url_with_query("HTTPS://Enroll.Example:443/a/../s", {{"a", "1"}}), "https://enroll.example/s?a=1");
  EXPECT_EQ(url_with_query("/enroll/start", {}).error().message, "relative URL without a base");
  EXPECT_FALSE(url_with_query("ftp://x.example/enroll/start", {}).ok());
}

// The failing launcher ends each run after the start URL is recorded, so the service is never
// polled.
TEST_F(EnrollmentTest, StartUrlCarriesThePairsInOrder) {
  service_.on_result([](auto&, auto& res) { res.status = 500; });
  clock_.advance(std::chrono::seconds(0));
  for (auto invite : {std::optional<std::string>(), std::optional<std::string>(" CRV 1 ")}) {
    launcher_.fail = true;  // stop right after the browser step
    (void)run(request(service_.base_url(), std::string(kOddKey), invite, "Acme  LLP"));
  }
  const auto opened = launcher_.opened();
  ASSERT_EQ(opened.size(), 2u);
  // "ab+c/d==" escapes to ab%2Bc%2Fd%3D%3D and the doubled space in the organization to "++"; the
  // session id follows as a UUID v4 of 36 characters.
  const std::string prefix = service_.base_url() + "/enroll/start?pubkey=ab%2Bc%2Fd%3D%3D&org=Acme++LLP&session_id=";
  ASSERT_THAT(opened[0], StartsWith(prefix));
  EXPECT_TRUE(testing::is_uuid_v4(opened[0].substr(prefix.size()))) << opened[0];
  ASSERT_THAT(opened[1], StartsWith(prefix));
  std::string rest = opened[1].substr(prefix.size());
  EXPECT_TRUE(testing::is_uuid_v4(rest.substr(0, 36)));
  // The invite comes last, untrimmed: " CRV 1 " becomes "+CRV+1+".
  EXPECT_EQ(rest.substr(36), "&invite=+CRV+1+");
  EXPECT_NE(opened[0].substr(prefix.size(), 36), rest.substr(0, 36)) << "a new session per enrollment";
}

TEST_F(EnrollmentTest, PollsUntilTheCertificateAndInstallsIt) {
  const IdentityCertificate cert = testing::make_cert(testing::agent_pubkey());
  std::atomic<int> polls{0};
  // Answers 404 (not ready) to the first two polls and the certificate to the third; the counter
  // is atomic since the server thread calls this handler.
  service_.on_result([&](const httplib::Request&, httplib::Response& res) {
    if (++polls < 3) {
      res.status = 404;
    } else {
      // Extra keys anywhere are accepted and not kept.
      std::string body = testing::cert_json(cert);
      // Places the extra key before the final brace of the JSON object.
      body.insert(body.size() - 1, R"(,"extra":{"x":[1,2]})");
      res.set_content(body, "application/json");
    }
  });
  const auto start = clock_.now_monotonic();
  EnrollmentRun r = run(request(service_.base_url()));

  ASSERT_TRUE(r.outcome && std::holds_alternative<IdentityInstalled>(*r.outcome)) << failure(r);
  EXPECT_EQ(std::get<IdentityInstalled>(*r.outcome).certificate, cert);
  EXPECT_EQ(testing::read_file(identity_path()), identity_certificate_to_json_pretty(cert));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "identity.json.tmp"));
  // Three polls at 0, 2 and 4 s leave the clock 4 s on.
  EXPECT_EQ(clock_.now_monotonic() - start, std::chrono::seconds(4)) << "first poll at once, then every 2 s";

  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Every poll asks for the result of the same session id the start URL carried.
  for (const auto& s : seen) EXPECT_EQ(s.target, "/enroll/result?session_id=" + session_id());
  // The session and the invite are the browser's alone.
  EXPECT_THAT(r.stderr_text,
              HasSubstr("[corvane-agent] enrollment: opening browser → " + service_.base_url() + "/enroll/start\n"));
  EXPECT_THAT(r.stderr_text, ::testing::Not(HasSubstr(session_id())));
  EXPECT_THAT(r.stderr_text, HasSubstr("[corvane-agent] enrolled: Ada Lovelace <ada@example.org> (Lovelace & Co) — "
                                       "receipts will now carry this identity\n"));
  EXPECT_THAT(r.stderr_text, ::testing::Not(HasSubstr("poll")));
}

// With no handler set the service answers 404 to every poll, so the flow waits out the whole 300
// s.
TEST_F(EnrollmentTest, NotReadyForeverTimesOutAfterThreeHundredSeconds) {
  EnrollmentRun r = run(request(service_.base_url()));
  EXPECT_EQ(failure(r), "enrollment timed out — please click Enroll identity… again");
  // 300 / 2 + 1 = 151, counting the polls at 0 and at 300 s.
  EXPECT_EQ(service_.seen().size(), 151u) << "polls at 0, 2, ..., 300 s";
  EXPECT_THAT(r.stderr_text, ::testing::Not(HasSubstr("poll")));
}

TEST_F(EnrollmentTest, UnexpectedStatusesArePrintedAndPollingGoesOn) {
  for (auto [code, line] : {std::pair{500, "500 Internal Server Error"}, std::pair{599, "599 <unknown status code>"}}) {
    // The handler is stored and called later from the server thread, so the status is copied into
    // it.
    service_.on_result([code = code](auto&, httplib::Response& res) { res.status = code; });
    const size_t before = service_.seen().size();
    EnrollmentRun r = run(request(service_.base_url()));
    const size_t polls = service_.seen().size() - before;
    EXPECT_EQ(polls, 151u);
    const std::string expected = std::string("[corvane-agent] enrollment poll: unexpected status ") + line + "\n";
    size_t count = 0;
    // One line per poll, counted the way count_of counts, overlaps included.
    for (size_t at = r.stderr_text.find(expected); at != std::string::npos; at = r.stderr_text.find(expected, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, polls);
    EXPECT_EQ(failure(r), "enrollment timed out — please click Enroll identity… again");
  }
}

TEST_F(EnrollmentTest, UnreachableServicePrintsPollErrors) {
  std::string dead_base;
  {
    // Started and destroyed within this block, so the base URL names a port where nothing answers.
    TestEnrollService gone;
    dead_base = gone.base_url();
  }
  EnrollmentRun r = run(request(dead_base));
  EXPECT_EQ(failure(r), "enrollment timed out — please click Enroll identity… again");
  const std::string line = "[corvane-agent] enrollment poll error (will retry): error sending request for url (" +
                           dead_base + "/enroll/result?session_id=" + session_id() + ")\n";
  EXPECT_THAT(r.stderr_text, HasSubstr(line));
}

TEST_F(EnrollmentTest, RefusalsAndFailuresEndPollingWithTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> reply;
    std::string failure;  // a prefix for the reader's messages
  };
  const std::vector<Case> cases = {
      {"other key",
       [](auto& res) {
         // Replacing the first four characters gives a different key.
         res.set_content(testing::cert_json(testing::make_cert("QUFB" + testing::agent_pubkey().substr(4))),
                         "application/json");
       },
       "enroll service returned a cert bound to a different key — refusing"},
      {"trailing = dropped",
       [](auto& res) {
         // A 32-byte key is 44 Base64 characters ending in one "="; without it the same bytes are
         // still refused.
         res.set_content(testing::cert_json(testing::make_cert(testing::agent_pubkey().substr(0, 43))),
                         "application/json");
       },
       "enroll service returned a cert bound to a different key — refusing"},
      {"not JSON", [](auto& res) { res.set_content("<html>", "text/html"); },
       "parse identity certificate from /enroll/result: error decoding response body: expected value at line 1 column "
       "1"},
      {"empty body", [](auto& res) { res.status = 201; },
       "parse identity certificate from /enroll/result: error decoding response body: EOF while parsing a value at "
       "line 1 column 0"},
      {"no claim", [](auto& res) { res.set_content(R"({"issuer_signature_b64":"x"})", "application/json"); },
       "parse identity certificate from /enroll/result: error decoding response body: missing field `claim`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stale identity file written before each case must survive every failure.
    testing::write_file(identity_path(), "old");
    service_.on_result([&](auto&, httplib::Response& res) { c.reply(res); });
    const size_t before = service_.seen().size();
    EnrollmentRun r = run(request(service_.base_url()));
    EXPECT_THAT(failure(r), StartsWith(c.failure));
    // A single answer that is not "not ready" or an unexpected status ends polling, even a 201
    // with no body.
    EXPECT_EQ(service_.seen().size() - before, 1u) << "no further polls";
    EXPECT_EQ(testing::read_file(identity_path()), "old");
    EXPECT_THAT(r.stderr_text, ::testing::Not(HasSubstr("enrolled:")));
  }
}

TEST_F(EnrollmentTest, FailuresBeforePollingNeverContactTheService) {
  // An empty base URL fails while building the start URL, before any browser opens.
  EnrollmentRun empty = run(request(""));
  EXPECT_EQ(failure(empty), "build start url: relative URL without a base");
  EXPECT_TRUE(launcher_.opened().empty()) << "no browser for a URL that does not parse";

  launcher_.fail = true;
  EnrollmentRun no_open = run(request(service_.base_url()));
  // The launcher's error comes prefixed with the step that failed.
  EXPECT_EQ(failure(no_open), "open browser for enrollment: No such file or directory");
  EXPECT_TRUE(service_.seen().empty());
}

TEST_F(EnrollmentTest, InstallFailuresAreReportedByStep) {
  service_.on_result([](auto&, auto& res) {
    res.set_content(testing::cert_json(testing::make_cert(testing::agent_pubkey())), "application/json");
  });

  // No folder for the temporary file: the system error alone.
  auto r = request(service_.base_url());
  // A parent folder that does not exist fails the temporary file write, whose error carries no
  // step prefix.
  r.identity_path = dir_.path() / "missing" / "identity.json";
  EXPECT_EQ(failure(run(std::move(r))), "No such file or directory");

  // identity.json is a folder: the rename fails and the temporary stays.
  std::filesystem::create_directories(identity_path() / "inside");
  // A non-empty folder named identity.json makes the rename fail, leaving the temporary file
  // behind.
  EXPECT_EQ(failure(run(request(service_.base_url()))), "install identity.json: Is a directory");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "identity.json.tmp"));

  // The next install reuses the temporary and removes it by the rename.
  std::filesystem::remove_all(identity_path());
  // With the folder gone, the next run overwrites the leftover temporary file and renames it into
  // place.
  EnrollmentRun ok = run(request(service_.base_url()));
  EXPECT_TRUE(ok.outcome && std::holds_alternative<IdentityInstalled>(*ok.outcome)) << failure(ok);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "identity.json.tmp"));
}

TEST_F(EnrollmentTest, GoneReceiverStillGetsTheCertificateInstalled) {
  const IdentityCertificate cert = testing::make_cert(testing::agent_pubkey());
  service_.on_result([&](auto&, auto& res) { res.set_content(testing::cert_json(cert), "application/json"); });
  auto r = request(service_.base_url());
  // Drops the receiver before the run, so sending the outcome has nowhere to go; run() would
  // dereference the empty rx_, hence the direct call below.
  rx_.reset();
  ::testing::internal::CaptureStderr();
  run_enrollment(std::move(r), {launcher_, clock_});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[corvane-agent] enrolled: Ada Lovelace"));
  EXPECT_EQ(testing::read_file(identity_path()), identity_certificate_to_json_pretty(cert));
}

TEST_F(EnrollmentTest, SpawnedThreadSendsItsOneOutcome) {
  const IdentityCertificate cert = testing::make_cert(testing::agent_pubkey());
  service_.on_result([&](auto&, auto& res) { res.set_content(testing::cert_json(cert), "application/json"); });
  // The outcome arrives from another thread, so the blocking recv is used.
  ASSERT_TRUE(spawn_enrollment_thread(request(service_.base_url()), {launcher_, clock_}).ok());
  auto outcome = rx_->recv();
  ASSERT_TRUE(outcome && std::holds_alternative<IdentityInstalled>(*outcome));
  // recv returns nothing once the thread has dropped its sender, so this waits for the thread to
  // end.
  EXPECT_FALSE(rx_->recv().has_value()) << "the thread released its sender after its one outcome";
}

}  // namespace
}  // namespace corvane
