/*
 * Tests the service client's building blocks: the temp-file name used when replacing the identity
 * file, exact key matching, decoding of certificate replies, the HTTP client's time-outs, body
 * size limit and URL checks, and concurrent installs of the identity file. A loopback test server
 * with late replies shows that headers and body are timed separately. A late header fails the
 * request itself, while a late body shows up only when the body is decoded.
 */
#include "identity/service_client.h"

#include "identity_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The last extension is replaced by .json.tmp, a name without one simply gains the suffix, and a
// dot in a directory name is left alone.
TEST(TmpSiblingPath, ReplacesTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/identity.json", "/d/identity.json.tmp"},
      {"/d/identity", "/d/identity.json.tmp"},
      {"/d/a.b.c", "/d/a.b.json.tmp"},
      {"/d.x/name", "/d.x/name.json.tmp"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(tmp_sibling_path(in), out) << in;
}

// Keys are compared as exact strings: a case change, or one dropped trailing character, no longer
// matches.
TEST(KeyBinding, ComparesByteForByte) {
  const std::string key = testing::agent_pubkey();
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_bound_to_key(testing::make_cert(key), key));
  EXPECT_FALSE(is_bound_to_key(testing::make_cert(upper), key));
  EXPECT_FALSE(is_bound_to_key(testing::make_cert(key.substr(0, key.size() - 1)), key));
}

// An empty body fails with a fixed message plus the JSON reader's own cause; a body whose read had
// already failed carries that failure as its cause.
TEST(FetchIdentityCertificate, DecodingErrorsCarryTheReadersMessage) {
  auto empty = fetch_identity_certificate(HttpReply{200, std::string()});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "error decoding response body");
  EXPECT_THAT(empty.error().causes, ElementsAre("EOF while parsing a value at line 1 column 0"));

  auto failed_body = fetch_identity_certificate(HttpReply{200, body_decode_error("operation timed out")});
  ASSERT_FALSE(failed_body.ok());
  EXPECT_EQ(failed_body.error().display_chain(), "error decoding response body: operation timed out");
}

// A server whose replies come late: the headers, or the body after them.
// The late parts are held back until the server goes away (10 s at most),
// so only the client's own time-out can end those requests early.
class SlowServer {
 public:
  SlowServer() {
    // The whole reply, headers included, waits for the release.
    server_.Get("/slow-headers", [this](auto&, httplib::Response& res) {
      hold_back();
      res.set_content("{}", "application/json");
    });
    server_.Get("/slow-body", [this](auto&, httplib::Response& res) {
      // The body is streamed. On its first call the provider sends one byte and then waits, so the
      // headers and the opening brace arrive on time and only the rest is late. The next call ends
      // the stream.
      res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("{", 1);
          hold_back();
          return true;
        }
        sink.done();
        return true;
      });
    });
    // 2 << 20 is 2 MiB of spaces, twice the client's body limit.
    server_.Get("/huge",
                [](auto&, httplib::Response& res) { res.set_content(std::string(2 << 20, ' '), "application/json"); });
    server_.Get("/fine", [](auto&, httplib::Response& res) { res.set_content("[1]", "application/json"); });
    // Binding before the listener thread starts makes the port known at once; the loop below waits
    // until the server is accepting.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Releasing the held handlers before stopping lets stop and join finish without waiting out the
  // 10 s hold.
  ~SlowServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void hold_back() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return released_; });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(HttpClient, HeadersAndBodyEachHaveTheirOwnTimeout) {
  SlowServer server;
  // A one-second budget, short compared with the server's 10 s hold.
  auto client = HttpClient::build(1s);
  ASSERT_TRUE(client.ok());

  auto start = std::chrono::steady_clock::now();
  auto late_headers = client->get(server.url("/slow-headers"));
  ASSERT_FALSE(late_headers.ok());
  EXPECT_EQ(late_headers.error().display_chain(),
            "error sending request for url (" + server.url("/slow-headers") + "): operation timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "ended by the time-out, not by the server";

  auto late_body = client->get(server.url("/slow-body"));
  // The headers arrived in time, so the request succeeds with status 200 and the stalled body
  // stays pending in the reply.
  ASSERT_TRUE(late_body.ok()) << late_body.error().display_chain();
  EXPECT_EQ(late_body->status, 200);
  // Only decoding the body runs into the time-out, and it reports that as a decoding error.
  auto cert = fetch_identity_certificate(std::move(*late_body));
  ASSERT_FALSE(cert.ok());
  EXPECT_EQ(cert.error().display_chain(), "error decoding response body: operation timed out");

  // The plain replies get room enough for a loaded machine; only the two
  // above exercise the short time-out.
  auto roomy = HttpClient::build(10s);
  ASSERT_TRUE(roomy.ok());
  auto fine = roomy->post_json(server.url("/fine"), "{}");
  ASSERT_TRUE(fine.ok());
  // A POST to a route registered only for GET gets a 404 reply from the server, not a client
  // error.
  EXPECT_EQ(fine->status, 404) << "only GET is served there";
  auto fine_get = roomy->get(server.url("/fine"));
  ASSERT_TRUE(fine_get.ok());
  EXPECT_EQ(*fine_get->body, "[1]");

  auto huge = roomy->get(server.url("/huge"));
  ASSERT_TRUE(huge.ok());
  // The size limit shows up as an error inside the body, not as a failed request.
  ASSERT_FALSE(huge->body.ok()) << "not held in memory";
  EXPECT_EQ(huge->body.error().display_chain(), "request or response body error: response body larger than 1 MiB");
}

TEST(InstallIdentityFile, ConcurrentInstallsNeverMixTheirBytes) {
  testing::TempDir dir;
  const auto path = dir.path() / "identity.json";
  const IdentityCertificate a = testing::make_cert(testing::agent_pubkey());
  IdentityCertificate b = a;
  b.claim.subject.name = std::string(5000, 'b');  // a longer text, so a mix would show
  auto installer = [&](const IdentityCertificate& c) {
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(install_identity_file(c, path).has_value());
  };
  // Two threads write the same path 200 times each. The final file must parse and equal one of the
  // two certificates, never a blend of both.
  std::thread ta(installer, std::cref(a)), tb(installer, std::cref(b));
  ta.join();
  tb.join();
  auto read = parse_identity_certificate(testing::read_file(path));
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_TRUE(*read == a || *read == b);
  // No temporary sibling may remain once all installs have finished.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "identity.json.tmp"));
  remove_identity_file(path);
  remove_identity_file(path);  // a missing file is no failure
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Empty, relative and malformed URLs fail before any connection. A well-formed URL with an
// unsupported scheme also fails to build, but its message includes the URL.
TEST(HttpClient, UnusableUrlsFailAsBuilderErrors) {
  auto client = HttpClient::build(400ms);
  ASSERT_TRUE(client.ok());
  for (const char* url : {"", "/enroll/renew", "not a url"}) {
    auto r = client->get(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message, "builder error") << url;
  }
  auto ftp = client->get("ftp://127.0.0.1:1/x");
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().message, "builder error for url (ftp://127.0.0.1:1/x)");
}

}  // namespace
}  // namespace corvane
