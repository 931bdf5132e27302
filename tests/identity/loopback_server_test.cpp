#include "identity/loopback_server.h"

#include "raw_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::RawConnection;
using ::testing::StartsWith;

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The server on a thread of its own, answering every request with its
// method, target and body.
class EchoServer {
 public:
  explicit EchoServer(LoopbackServerOptions options = {}) {
    auto bound = LoopbackServer::bind_loopback(options);
    if (!bound) throw std::runtime_error(bound.error().display());
    server_ = std::move(*bound);
    port_ = server_->port();
    thread_ = std::thread([this] {
      while (!stop_) {
        auto got = server_->receive(20ms);
        if (!got || !*got) continue;
        const LoopbackRequest& r = LoopbackServer::request(**got);
        LoopbackServer::respond(**got, LoopbackReply{200, r.method + " " + r.target + " [" + r.body + "]"});
      }
      server_->close();
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<LoopbackServer> server_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(LoopbackServer, ListensOnLoopbackOnlyAndAlone) {
  EchoServer server;
  RawConnection own("127.0.0.1", server.port());
  EXPECT_TRUE(own.connected());
  // All of 127/8 reaches this machine: a listener on every address would take these.
  for (const char* other : {"127.0.0.2", "::1"}) {
    RawConnection c(other, server.port());
    EXPECT_FALSE(c.connected()) << other;
  }
  // A second socket asking to share the port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(fd);
}

TEST(LoopbackServer, ReadsEachWayABodyIsFramed) {
  EchoServer server;
  struct Case {
    const char* name;
    std::string sent;
    std::string reply_start;  // the status line
    std::string reply_end;    // the body
  };
  const std::string h = "Host: 127.0.0.1\r\n";
  const std::vector<Case> cases = {
      {"POST without a length has no body", "POST /api/done HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 200 OK",
       "POST /api/done []"},
      {"Content-Length", "POST /x HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK",
       "POST /x [hello]"},
      {"chunked",
       "POST /x HTTP/1.1\r\n" + h +
           "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nT: v\r\n\r\n",
       "HTTP/1.1 200 OK", "POST /x [Wikipedia]"},
      {"bare line feeds", "GET /a?b=c HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK", "GET /a?b=c []"},
      {"HTTP/1.0 is closed after the reply", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "GET / []"},
      {"bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"unknown transfer coding", "POST /x HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", ""},
      {"length and chunked",
       "POST /x HTTP/1.1\r\n" + h + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"two different lengths", "POST /x HTTP/1.1\r\n" + h + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request", ""},
      {"body too large", "POST /x HTTP/1.1\r\n" + h + "Content-Length: 99999999\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", ""},
      {"headers too large", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", ""},
      {"two Host fields", "GET / HTTP/1.1\r\n" + h + "Host: other\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n", 20) + h + "\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"DEL in the target", "GET /a\x7f HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"NUL in a value", "GET / HTTP/1.1\r\n" + h + std::string("X: a\0b\r\n\r\n", 11), "HTTP/1.1 400 Bad Request", ""},
      {"lone CR in a value", "GET / HTTP/1.1\r\n" + h + "X: a\rb\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"escape byte in a value", "GET / HTTP/1.1\r\n" + h + "X: a\x1b[2J\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"a tab in a value is fine", "GET / HTTP/1.1\r\n" + h + "X: a\tb\r\n\r\n", "HTTP/1.1 200 OK", "GET / []"},
      {"too many fields", "GET / HTTP/1.1\r\n" + h + repeat("X: v\r\n", 100) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      // Framing that is never kept still counts against the header limit.
      {"endless chunk extension",
       "POST /x HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(20000, 'e') +
           "\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"many small extensions",
       "POST /x HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n" + repeat("1;e=v\r\nx\r\n", 3000) + "0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"endless trailer",
       "POST /x HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + repeat("T: vvvvvv\r\n", 2000) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"chunked body too large", "POST /x HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nffff\r\n",
       "HTTP/1.1 413 Content Too Large", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn("127.0.0.1", server.port());
    ASSERT_TRUE(conn.send(c.sent));
    const std::string reply = conn.read_replies(1);
    EXPECT_THAT(reply, StartsWith(c.reply_start + "\r\n"));
    if (!c.reply_end.empty()) {
      EXPECT_THAT(reply, EndsWith("\r\n\r\n" + c.reply_end));
    }
    if (c.reply_end.empty() || c.sent.find("HTTP/1.0") != std::string::npos) {
      conn.read_to_close(5s);
      EXPECT_TRUE(conn.closed()) << "a refused or HTTP/1.0 request ends its connection";
    }
  }
}

TEST(LoopbackServer, AnswersPipelinedRequestsInOrderAndContinuesOnAsk) {
  EchoServer server;
  RawConnection conn("127.0.0.1", server.port());
  ASSERT_TRUE(conn.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string two = conn.read_replies(2);
  EXPECT_THAT(two, HasSubstr("GET /1 []"));
  EXPECT_LT(two.find("GET /1 []"), two.find("GET /2 []"));
  EXPECT_FALSE(conn.closed());

  RawConnection waits("127.0.0.1", server.port());
  ASSERT_TRUE(waits.send("POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_EQ(waits.read_replies(1), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(waits.send("ok"));
  EXPECT_THAT(waits.read_replies(2), EndsWith("POST /x [ok]"));
}

// A client that ends its sending after pipelined requests still gets every
// answer, then the end of the connection.
TEST(LoopbackServer, AnswersEveryRequestSentBeforeAHalfClose) {
  EchoServer server;
  RawConnection conn("127.0.0.1", server.port());
  ASSERT_TRUE(
      conn.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
                "GET /3 HTTP/1.1\r\nHost: x\r\n\r\nGET /incomplete HTTP/1.1\r\n"));
  conn.shut_write();
  const std::string replies = conn.read_to_close();
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(RawConnection::whole_replies(replies), 3u) << replies;
  EXPECT_THAT(replies, ::testing::ContainsRegex("GET /1 \\[\\].*POST /2 \\[ab\\].*GET /3 \\[\\]$"));
}

// A refusal reaches a client that is still sending a request too large to
// be read: the server ends its own sending, reads and drops what comes (so
// that closing does not reset the connection under the answer), and closes
// when the client does or before long.
TEST(LoopbackServer, RefusesOversizeRequestsWithAnAnswerTheClientReads) {
  EchoServer server(LoopbackServerOptions{.linger = 300ms});
  const std::string more(128 * 1024, 'a');  // beyond what the server reads of a request
  struct Case {
    const char* name;
    std::string head;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"header block", "GET / HTTP/1.1\r\nHost: x\r\nX: ", "431 Request Header Fields Too Large"},
      {"body", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", "413 Content Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn("127.0.0.1", server.port());
    EXPECT_TRUE(conn.send(c.head + more)) << "the server reads on after its answer";
    const std::string reply = conn.read_to_close(5s);
    EXPECT_EQ(reply, "HTTP/1.1 " + c.status + "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
                         std::to_string(c.status.size()) + "\r\nConnection: close\r\n\r\n" + c.status);
    EXPECT_TRUE(conn.closed() && !conn.reset()) << "closed in order";
    // One that goes on sending is closed before long: after the lingering
    // time, or once the most the server drops is dropped.
    bool gone = false;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !gone && std::chrono::steady_clock::now() < until;) {
      size_t sent = 0;
      gone = !conn.send_some(more, &sent);
      if (sent == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone);
  }
}

// A client that sends requests without end and never reads the answers:
// the server stops reading from it once an answer cannot be sent, and
// closes it when its next request is late (answers do not make up for it).
// Others are served meanwhile.
TEST(LoopbackServer, StopsReadingFromAClientThatReadsNoAnswers) {
  EchoServer server(LoopbackServerOptions{.request_wait = 1s});
  RawConnection flood("127.0.0.1", server.port(), 4096);
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += "GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto begun = std::chrono::steady_clock::now();
  auto stalled_since = begun;
  bool stalled = false, gone = false;
  size_t total = 0, offset = 0;
  while (!gone && std::chrono::steady_clock::now() - begun < 60s) {
    size_t sent = 0;
    if (!flood.send_some(std::string_view(requests).substr(offset), &sent)) {
      gone = true;
      break;
    }
    total += sent;
    offset = (offset + sent) % requests.size();
    const auto now = std::chrono::steady_clock::now();
    if (sent > 0) stalled_since = now;
    if (!stalled && now - stalled_since > 300ms) {
      stalled = true;
      RawConnection other("127.0.0.1", server.port());
      ASSERT_TRUE(other.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_THAT(other.read_replies(1, 5s), EndsWith("GET /other []")) << "served beside the stalled client";
    }
    if (sent == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(stalled) << total << " bytes taken without a stall";
  EXPECT_TRUE(gone) << "the stalled client is never closed";
  // Only the kernel's buffers at both ends hold the rest.
  EXPECT_LT(total, size_t{16} << 20);
}

// Connections are served in turn, one request each, and new ones are
// accepted and read between turns: a request that comes while another
// connection has many queued waits for at most one of those.
TEST(LoopbackServer, ServesConnectionsInTurn) {
  auto bound = LoopbackServer::bind_loopback();
  ASSERT_TRUE(bound) << bound.error().display();
  LoopbackServer& server = **bound;
  RawConnection queued("127.0.0.1", server.port()), old("127.0.0.1", server.port());
  ASSERT_TRUE(queued.send(repeat("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n", 50)));
  queued.wait_delivered();
  std::vector<std::string> served;
  auto serve = [&] {
    auto got = server.receive(5s);
    ASSERT_TRUE(got && *got);
    served.push_back(LoopbackServer::request(**got).target);
    LoopbackServer::respond(**got, LoopbackReply{200, "ok"});
  };
  serve();
  ASSERT_THAT(served, ::testing::ElementsAre("/queued"));
  ASSERT_TRUE(old.send("GET /old HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConnection fresh("127.0.0.1", server.port());
  ASSERT_TRUE(fresh.send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n"));
  old.wait_delivered();
  fresh.wait_delivered();
  for (int i = 0; i < 51; ++i) ASSERT_NO_FATAL_FAILURE(serve());
  const auto at = [&](const char* target) { return std::find(served.begin(), served.end(), target) - served.begin(); };
  // The queued ones go on in the same turns: /queued, /old; /queued, /new.
  EXPECT_EQ(at("/old"), 2);
  EXPECT_EQ(at("/new"), 4);
  EXPECT_EQ(std::count(served.begin(), served.end(), "/queued"), 50);
}

// Idle and half-sent connections hold no worker: a real request is still
// answered while hundreds of them are open.
TEST(LoopbackServer, AnswersWhileManyConnectionsStall) {
  EchoServer server;
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 300; ++i) {
    stalled.push_back(std::make_unique<RawConnection>("127.0.0.1", server.port()));
    ASSERT_TRUE(stalled.back()->connected());
    const char* part = i % 3 == 1   ? "GET /api/state HTTP/1.1\r\nHost: x\r\n"
                       : i % 3 == 2 ? "POST /api/enroll HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"in"
                                    : "";
    ASSERT_TRUE(stalled.back()->send(part));
  }
  for (int round = 0; round < 3; ++round) {
    RawConnection real("127.0.0.1", server.port());
    ASSERT_TRUE(real.send("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(real.read_replies(1, 5s), EndsWith("GET /api/state []"));
  }
}

}  // namespace
}  // namespace corvane
