/*
 * Drives the welcome server over HTTP through the fixture. It covers token, Host and Origin
 * checks, exact routing, the state and trigger endpoints, page-started enrollment with its
 * organisation and invite rules, Done and its marker file, and the idle limit under the manual
 * clock. WelcomeWizardTest covers start_welcome_wizard, which decides from the marker file and the
 * installed identity whether a server starts at all. Tests call start before sending requests, and
 * the fixture's destructor posts Done to any server still running.
 */
#include "base/json_read.h"
#include "base/named_thread.h"
#include "identity/welcome.h"
#include "identity/welcome_page.h"
#include "raw_http.h"
#include "welcome_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The exact state a new server reports before anything changes.
constexpr std::string_view kFreshState =
    R"({"ax_trusted":false,"enrollment_started":false,"enrolled":false,"subject":null,"enrollment_error":null})";

class WelcomeServerTest : public testing::WelcomeServerFixture {
 protected:
  std::string post_enroll(const std::string& body) {
    auto res = client().Post("/api/enroll", headers(), body, "application/json");
    return res ? res->body : "<no reply>";
  }
  // The start page the n-th page-started enrollment opened (the page itself
  // is the first target).
  std::string enrollment_start(size_t n) { return launcher_.wait_for(n + 1); }
  void serve_certificates() {
    service_.on_result([](auto&, httplib::Response& res) {
      res.set_content(testing::cert_json(testing::make_cert(testing::agent_pubkey())), "application/json");
    });
  }
};

// The token is accepted only as the whole value of the t query parameter or of the header. The
// header name may be in any case, but the value must match exactly. Every refusal is a 403 with a
// plain-text "forbidden" body.
TEST_F(WelcomeServerTest, EveryRequestNeedsTheToken) {
  start();
  struct Case {
    const char* name;
    std::string method, target;
    httplib::Headers headers;
    int status;
  };
  // An upper-cased copy of the token shows that the header value is compared with case
  // significance.
  const std::string upper = [&] {
    std::string t = token_;
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  }();
  const std::vector<Case> cases = {
      {"page without token", "GET", "/", {}, 403},
      {"page with token", "GET", "/?t=" + token_, {}, 200},
      {"t among other parameters", "GET", "/api/state?a=1&t=" + token_ + "&b=2", {}, 200},
      {"xt= is another parameter", "GET", "/api/state?xt=" + token_, {}, 403},
      {"token with more after it", "GET", "/api/state?t=" + token_ + "zzz", {}, 403},
      {"t= in the path", "GET", "/t=" + token_, {}, 403},
      {"header, name in capitals", "GET", "/api/state", {{"X-CORVANE-TOKEN", token_}}, 200},
      {"header value in capitals", "GET", "/api/state", {{"x-corvane-token", upper}}, 403},
      {"header value with a prefix", "GET", "/api/state", {{"x-corvane-token", token_ + "x"}}, 403},
      {"token cut short", "GET", "/api/state?t=" + token_.substr(0, 35), {}, 403},
      {"done without token", "POST", "/api/done", {}, 403},
      {"unknown path without token", "GET", "/nope", {}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A hand-built request lets the target carry its own query string and use any method.
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    req.headers = c.headers;
    auto res = client().send(req);
    ASSERT_TRUE(res);
    // "token cut short" keeps 35 characters, one fewer than the 36 of a UUID in its usual text
    // form.
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res->body, "forbidden");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=UTF-8");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".onboarded")) << "an unauthorised Done does nothing";
}

// A page under another name (DNS rebinding) or on another origin is refused
// even with the token.
TEST_F(WelcomeServerTest, RefusesOtherHostsAndForeignPosts) {
  start();
  // The only accepted Host value is this exact address and port. localhost, a missing port or
  // another port are all refused.
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers extra;
    int status;
  };
  // A POST is refused when its Origin differs from the page's own origin, including the opaque
  // value "null". A POST with no Origin header is accepted.
  const std::vector<Case> cases = {
      {"own address", "GET", "/api/state", {{"Host", own}}, 200},
      {"localhost", "GET", "/api/state", {{"Host", "localhost:" + std::to_string(port_)}}, 403},
      {"a rebound name", "GET", "/", {{"Host", "attacker.example:" + std::to_string(port_)}}, 403},
      {"no port", "GET", "/api/state", {{"Host", "127.0.0.1"}}, 403},
      {"another port", "GET", "/api/state", {{"Host", "127.0.0.1:" + std::to_string(port_ + 1)}}, 403},
      {"POST from the page's origin", "POST", "/api/trigger-ax", {{"Origin", "http://" + own}}, 200},
      {"POST without Origin", "POST", "/api/trigger-ax", {}, 200},
      {"POST from another origin", "POST", "/api/trigger-ax", {{"Origin", "http://attacker.example"}}, 403},
      {"POST from an opaque origin", "POST", "/api/done", {{"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = headers();
    for (const auto& h : c.extra) req.headers.insert(h);
    auto res = client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res->body, "forbidden");
    }
  }
  // The library client always adds a Host header, so a raw connection is used to send a request
  // without one.
  testing::RawConnection no_host("127.0.0.1", port_);
  ASSERT_TRUE(no_host.send("GET /api/state HTTP/1.1\r\nx-corvane-token: " + token_ + "\r\n\r\n"));
  EXPECT_THAT(no_host.read_replies(1), ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  // The one accepted state request checks trust without a prompt, giving false, and the two
  // accepted trigger-ax posts prompt, giving true. Refused requests add nothing.
  EXPECT_EQ(paste_access_.prompt_calls(), (std::vector<bool>{false, true, true})) << "refused requests do nothing";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".onboarded"));
}

// As `curl -X POST …/api/done` sends it: no body, no Content-Length.
TEST_F(WelcomeServerTest, DoneWithoutALengthEndsOnboarding) {
  // Uses a raw connection so the request carries a Host header but no Content-Length and no body.
  start();
  testing::RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.send("POST /api/done HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nx-corvane-token: " + token_ + "\r\n\r\n"));
  const std::string reply = c.read_replies(1);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\n{\"ok\":true}"));
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(testing::read_file(dir_.path() / ".onboarded"), "onboarded\n");
}

TEST(EnrollErrorReply, EscapesTheMessageAsJson) {
  const std::string message = "spawn enrollment thread: \"x\" \\ y\nz\x01";
  const LoopbackReply reply = enroll_error_reply(message);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, R"({"ok":false,"error":"spawn enrollment thread: \"x\" \\ y\nz\u0001"})");
  auto parsed = parse_json_value(reply.body);
  ASSERT_TRUE(parsed);
  ASSERT_NE(parsed->find("error"), nullptr);
  EXPECT_EQ(parsed->find("error")->as_string(), message);
}

// Routing matches the exact method and path and ignores the query. HEAD, a wrong method or a
// different letter case in the path all give 404. A HEAD reply has no body, so its body is not
// checked.
TEST_F(WelcomeServerTest, RoutesByExactPathAndMethod) {
  start();
  auto page = client().Get("/?t=" + token_);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, welcome_page_html());
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Kept by no cache, named in no Referer, framed by no other page.
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_THAT(page->get_header_value("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"));

  auto state = client().Get("/api/state?anything=1", headers());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, kFreshState);
  EXPECT_EQ(state->get_header_value("Content-Type"), "application/json");

  for (auto [method, path] : {std::pair{"HEAD", "/"}, std::pair{"GET", "/api/enroll"}, std::pair{"GET", "/API/state"},
                              std::pair{"POST", "/api/state"}, std::pair{"PUT", "/api/done"}}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers();
    auto res = client().send(req);
    ASSERT_TRUE(res) << method << " " << path;
    EXPECT_EQ(res->status, 404) << method << " " << path;
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(res->body, "not found");
    }
  }
}

// The two state requests ask for trust without a prompt, giving false twice. The trigger asks with
// a prompt, giving the final true.
TEST_F(WelcomeServerTest, StateAsksTrustWithoutPromptTriggerWithPrompt) {
  start();
  EXPECT_EQ(state_json(), kFreshState);
  paste_access_.set_granted(true);
  EXPECT_THAT(state_json(), HasSubstr(R"("ax_trusted":true)"));
  auto res = client().Post("/api/trigger-ax", headers(), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{}");
  EXPECT_EQ(paste_access_.prompt_calls(), (std::vector<bool>{false, false, true}));
}

// The second enroll request also returns ok but starts nothing. Only one start page opens, for a
// total of two launcher entries, and only one update reaches the main loop.
TEST_F(WelcomeServerTest, PageEnrollmentReachesStateAndMainLoopOnce) {
  serve_certificates();
  start();
  EXPECT_EQ(post_enroll(R"({"invite":"CRV-1","org":"Acme"})"), R"({"ok":true})");
  EXPECT_EQ(post_enroll(R"({"invite":"CRV-2","org":"Other"})"), R"({"ok":true})") << "second starts nothing";
  ASSERT_TRUE(wait_for_state(R"("enrolled":true)"));
  EXPECT_EQ(state_json(), R"({"ax_trusted":false,"enrollment_started":true,"enrolled":true,)"
                          R"j("subject":"Ada Lovelace (Lovelace & Co)","enrollment_error":null})j");
  auto update = identity_rx_->recv();
  ASSERT_TRUE(update && std::holds_alternative<IdentityInstalled>(*update));
  EXPECT_FALSE(identity_rx_->try_recv().has_value());
  EXPECT_THAT(enrollment_start(1), HasSubstr("&org=Acme&session_id="));
  EXPECT_EQ(launcher_.opened().size(), 2u);
}

TEST_F(WelcomeServerTest, OrganisationAndInviteRules) {
  struct Case {
    const char* name;
    std::string body;
    const char* env_org;
    // The part before '|' is the organisation, and the optional part after it is the invite, which
    // must end the URL.
    std::string expected_tail;  // of the start URL, from org= on, without the session
  };
  // The body's organisation is used trimmed. If it is missing, not a string, or the body is not
  // JSON, CORVANE_ORG is used untrimmed, and a blank value of either falls back to a default. The
  // invite is sent untrimmed, and a blank invite is left out.
  const std::vector<Case> cases = {
      {"not JSON", "nonsense", nullptr, "org=My+organisation"},
      {"not an object", R"(["x"])", "Env Org", "org=Env+Org"},
      {"blank org, blank env", R"({"org":"   "})", "   ", "org=My+organisation"},
      {"org trimmed", R"({"org":"  Acme  "})", nullptr, "org=Acme"},
      {"env org untrimmed", R"({"org":5})", " Env ", "org=+Env+"},
      {"invite untrimmed", R"({"invite":" A1 ","org":"x"})", nullptr, "org=x|invite=+A1+"},
      {"blank invite absent", R"({"invite":"  ","org":"x"})", nullptr, "org=x"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("CORVANE_ORG", c.env_org);
    start();
    launcher_.fail = true;  // each enrollment ends at its browser step
    EXPECT_EQ(post_enroll(c.body), R"({"ok":true})");
    // Each case adds two launcher entries, its page and its start page, to the shared launcher, so
    // case k waits for entry 2k + 2.
    const std::string url = launcher_.wait_for(n + 2);
    const std::string org = c.expected_tail.substr(0, c.expected_tail.find('|'));
    EXPECT_THAT(url, HasSubstr("&" + org + "&session_id="));
    if (c.expected_tail.find('|') != std::string::npos) {
      EXPECT_THAT(url, ::testing::EndsWith("&" + c.expected_tail.substr(c.expected_tail.find('|') + 1)));
    } else {
      EXPECT_THAT(url, ::testing::Not(HasSubstr("invite=")));
    }
    // Waiting for the error ensures the failed enrollment has finished before Done stops the
    // server.
    ASSERT_TRUE(wait_for_state("enrollment_error"));
    // Reset so that the next iteration's server can open its page.
    launcher_.fail = false;
    (void)client().Post("/api/done", headers(), "", "application/json");
    ASSERT_TRUE(wait_for_end());
    n += 2;
  }
}

// A failed enrollment sets the error, clears started and sends IdentityFailed to the main loop. A
// later request clears the error and can succeed.
TEST_F(WelcomeServerTest, FailedEnrollmentIsShownAndCanBeRetried) {
  start();
  launcher_.fail = true;  // the enrollment's browser step fails
  EXPECT_EQ(post_enroll("{}"), R"({"ok":true})");
  ASSERT_TRUE(wait_for_state("enrollment_error\":\"open"));
  EXPECT_EQ(state_json(), R"({"ax_trusted":false,"enrollment_started":false,"enrolled":false,"subject":null,)"
                          R"("enrollment_error":"open browser for enrollment: No such file or directory"})");
  auto update = identity_rx_->recv();
  ASSERT_TRUE(update && std::holds_alternative<IdentityFailed>(*update));
  EXPECT_EQ(std::get<IdentityFailed>(*update).error, "open browser for enrollment: No such file or directory");

  // A new request clears the error and starts again.
  launcher_.fail = false;
  serve_certificates();
  EXPECT_EQ(post_enroll("{}"), R"({"ok":true})");
  ASSERT_TRUE(wait_for_state(R"("enrolled":true)"));
  EXPECT_THAT(state_json(), HasSubstr(R"("enrollment_error":null)"));
}

// Done replies ok, the server thread ends with an ok status, the marker is written, and later
// requests get no reply because the server is closed.
TEST_F(WelcomeServerTest, DoneWritesTheMarkerAndStops) {
  start();
  auto res = client().Post("/api/done", headers(), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true})");
  ASSERT_TRUE(wait_for_end());
  EXPECT_TRUE(ended_status_);
  EXPECT_EQ(testing::read_file(dir_.path() / ".onboarded"), "onboarded\n");
  EXPECT_FALSE(client().Get("/api/state", headers())) << "the server is closed";
}

// The data directory does not exist, so writing the marker fails. The failure is logged to stderr,
// and Done still replies ok and stops the server.
TEST_F(WelcomeServerTest, DoneStillStopsWhenTheMarkerCannotBeWritten) {
  auto ctx = context();
  ctx.data_dir = dir_.path() / "missing";
  start(ctx);
  ::testing::internal::CaptureStderr();
  auto res = client().Post("/api/done", headers(), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true})");
  ASSERT_TRUE(wait_for_end());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[corvane-agent] could not write onboarded marker: No such file or directory\n"));
}

// Anyone can send requests; only the page's keep the server alive.
TEST_F(WelcomeServerTest, IdleLimitCountsFromTheLastAuthorisedRequest) {
  start();
  ::testing::internal::CaptureStderr();
  clock_.advance(200s);
  EXPECT_EQ(state_json(), kFreshState);
  clock_.advance(200s);
  auto forbidden = client().Get("/");
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->status, 403);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ended_) << "200 s since the last authorised request";
  clock_.advance(101s);
  ASSERT_TRUE(wait_for_end());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[corvane-agent] welcome: idle timeout — closing\n"));
}

class WelcomeWizardTest : public testing::WelcomeServerFixture {};

// A present marker leaves everything unchanged whether or not an identity is installed. With no
// marker but an installed identity, "migrated" is written and no server starts. With neither, the
// server thread starts and opens its page.
TEST_F(WelcomeWizardTest, MarkerDecidesWhetherTheServerStarts) {
  const auto marker = dir_.path() / ".onboarded";
  for (bool installed : {false, true}) {
    testing::write_file(marker, "kept");
    auto ctx = context();
    ctx.identity_installed = installed;
    EXPECT_TRUE(start_welcome_wizard(ctx, services_).ok());
    EXPECT_EQ(testing::read_file(marker), "kept");
  }
  std::filesystem::remove(marker);
  auto ctx = context();
  ctx.identity_installed = true;
  EXPECT_TRUE(start_welcome_wizard(ctx, services_).ok());
  EXPECT_EQ(testing::read_file(marker), "migrated\n");
  EXPECT_TRUE(launcher_.opened().empty()) << "no server, no page";

  // Neither marker nor identity: the server thread starts and opens its page.
  std::filesystem::remove(marker);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_welcome_wizard(context(), services_).ok());
  const std::string page = launcher_.wait_for(1);
  EXPECT_THAT(page, ::testing::StartsWith("http://127.0.0.1:"));
  page_address_ = page;
  port_ = std::stoi(page.substr(17));
  token_ = page.substr(page.find("?t=") + 3);
  auto res = client().Post("/api/done", headers(), "", "application/json");
  ASSERT_TRUE(res);
  // Polls until state requests fail, meaning the server has closed, for up to about 5 s.
  for (int i = 0; i < 500 && client().Get("/api/state", headers()); ++i) std::this_thread::sleep_for(10ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[corvane-agent] welcome: opening browser → " + page.substr(0, page.find('?')) + "\n"));
  // The logged address has its query cut off, so the token never appears in stderr.
  EXPECT_THAT(err, ::testing::Not(HasSubstr(token_)));
  EXPECT_EQ(testing::read_file(marker), "onboarded\n");
}

// RefuseThreadStarts makes the thread with that name fail to spawn. The wizard returns that error,
// writes no marker and opens no page.
TEST_F(WelcomeWizardTest, AServerThreadThatCannotStartIsAnError) {
  RefuseThreadStarts refuse("corvane-welcome");
  auto st = start_welcome_wizard(context(), services_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "spawn welcome server thread: Resource temporarily unavailable");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".onboarded"));
  EXPECT_TRUE(launcher_.opened().empty());
}

}  // namespace
}  // namespace corvane
