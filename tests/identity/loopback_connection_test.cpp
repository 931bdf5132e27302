#include "identity/loopback_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

const LoopbackConnection::TimePoint t0{};
const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

// Sends all that is unsent.
void drain(LoopbackConnection& c) { c.sent(c.unsent().size()); }

TEST(LoopbackConnection, EachRequestIsDueTenSecondsAfterTheOneBeforeWasTaken) {
  LoopbackConnection c(t0);
  EXPECT_FALSE(c.expired(t0 + 9999ms));
  c.received(kGet, t0 + 1s);
  ASSERT_TRUE(c.take_request(t0 + 2s));
  EXPECT_FALSE(c.expired(t0 + 60s)) << "not while the request is served";
  c.answer(LoopbackReply{200, "ok"});
  drain(c);
  // The answer came late and does not move the deadline.
  EXPECT_FALSE(c.expired(t0 + 11999ms));
  EXPECT_TRUE(c.expired(t0 + 12s));

  // A whole request is not late while it can be taken; it is when the
  // answer before it is still unsent.
  LoopbackConnection stalled(t0);
  stalled.received(kGet + kGet, t0);
  ASSERT_TRUE(stalled.take_request(t0));
  stalled.answer(LoopbackReply{200, "ok"});
  EXPECT_FALSE(stalled.take_request(t0 + 1s)) << "no next request while an answer is unsent";
  EXPECT_EQ(stalled.wants_input(), 0u);
  EXPECT_TRUE(stalled.expired(t0 + 10s));
  drain(stalled);
  EXPECT_FALSE(stalled.expired(t0 + 10s));
  EXPECT_TRUE(stalled.take_request(t0 + 10s));
}

// Fed as fast as the connection takes bytes, answered whenever a request is
// whole, never read by the client: what it holds stays bounded and it soon
// stops taking input.
TEST(LoopbackConnection, HoldsABoundedAmountWhateverTheClientSends) {
  struct Case {
    const char* name;
    std::string head, repeated;
    bool answers_read;
  };
  const std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"pipelined, answers never read", "", kGet, false},
      {"endless chunk extensions", chunked, "1;" + std::string(1000, 'e') + "\r\nx\r\n", true},
      {"endless trailer", chunked + "0\r\n", "T: " + std::string(1000, 't') + "\r\n", true},
      {"endless header", "GET / HTTP/1.1\r\n", "X: " + std::string(1000, 'h') + "\r\n", true},
      {"endless body", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 99999\r\n\r\n", std::string(1000, 'b'), true},
  };
  constexpr size_t kBound = 128 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackConnection conn(t0);
    std::string stream = c.head;
    size_t fed = 0, max_held = 0, answers = 0;
    for (int round = 0; round < 10000 && !conn.finished(); ++round) {
      while (stream.size() < LoopbackConnection::kReadChunk) stream += c.repeated;
      const size_t n = std::min(conn.wants_input(), stream.size());
      conn.received(std::string_view(stream).substr(0, n), t0);
      stream.erase(0, n);
      fed += n;
      if (auto r = conn.take_request(t0)) {
        conn.answer(LoopbackReply{403, "forbidden"});
        ++answers;
      }
      if (c.answers_read) drain(conn);
      max_held = std::max(max_held, conn.held());
      if (n == 0 && !conn.take_request(t0)) break;
    }
    EXPECT_LE(max_held, kBound);
    EXPECT_LT(fed, size_t{1} << 20) << "the connection stopped taking input";
    if (c.answers_read) {
      EXPECT_TRUE(conn.finished()) << "refused";
      EXPECT_EQ(answers, 0u);
    } else {
      EXPECT_EQ(answers, 1u) << "one answer unsent stops everything after it";
      EXPECT_THAT(std::string(conn.unsent()), StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    }
  }
}

}  // namespace
}  // namespace corvane
