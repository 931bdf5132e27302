#include "identity/loopback_connection.h"

#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

// One onboarding connection driven as a client and the network might drive
// it: requests pipelined (GET, POST with a length, chunked with extensions
// and trailers, "Expect: 100-continue", "Connection: close", stray bytes,
// a chunk extension without end), delivered in pieces of any size, answers
// read in pieces or not at all, the client ending its sending at any point,
// the clock jumping, the server dropping the connection as it does to make
// room. Checked throughout: the bytes held stay bounded, no more is read
// than asked for, a connection expires exactly when its next request is
// late. Checked at the end:
// every request sent whole before any stray byte is taken, in order, with
// the body sent (a chunked one decoded), and answered in order.
namespace {

using corvane::LoopbackConnection;
using namespace std::chrono_literals;

constexpr size_t kHeldBound = 128 * 1024;

struct Expected {
  std::string method, target, body;
  bool closes = false;
};

void check(bool ok) {
  if (!ok) std::abort();
}

std::string chunked_body(FuzzedDataProvider& in, const std::string& body, const std::string& eol) {
  std::string out;
  for (size_t at = 0; at < body.size();) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(1, body.size() - at);
    char size[16];
    std::snprintf(size, sizeof size, in.ConsumeBool() ? "%zx" : "%zX", n);
    out += size;
    if (in.ConsumeBool()) out += ";" + std::string(in.ConsumeIntegralInRange<size_t>(0, 40), 'e') + "=v";
    out += eol + body.substr(at, n) + eol;
    at += n;
  }
  out += "0" + eol;
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) out += "T: v" + eol;
  return out + eol;
}

// The client's bytes, and the requests among them that must come out whole
// (those before the first stray bytes).
std::string client_stream(FuzzedDataProvider& in, std::vector<Expected>& expected) {
  std::string stream;
  bool stray = false;
  for (int i = in.ConsumeIntegralInRange(1, 6); i > 0; --i) {
    const std::string eol = in.ConsumeBool() ? "\r\n" : "\n";
    const int kind = in.ConsumeIntegralInRange(0, 5);
    if (kind == 4) {
      stream += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 64));
      stray = true;
      continue;
    }
    if (kind == 5) {
      stream += "POST /x HTTP/1.1" + eol + "Host: h" + eol + "Transfer-Encoding: chunked" + eol + eol + "1;" +
                std::string(20'000, 'e');
      stray = true;
      continue;
    }
    Expected e;
    e.method = kind == 0 ? "GET" : "POST";
    e.target = "/" + std::to_string(i);
    if (kind != 0) e.body = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(kind == 1 ? 0 : 1, 200));
    e.closes = in.ConsumeIntegralInRange(0, 7) == 0;
    std::string head = e.method + " " + e.target + " HTTP/1.1" + eol + "Host: h" + eol;
    if (e.closes) head += "Connection: close" + eol;
    if (kind != 0 && in.ConsumeBool()) head += "Expect: 100-continue" + eol;
    if (kind == 1) head += "Content-Length: " + std::to_string(e.body.size()) + eol + eol + e.body;
    if (kind >= 2) head += "Transfer-Encoding: chunked" + eol + eol + chunked_body(in, e.body, eol);
    if (kind == 0) head += eol;
    stream += head;
    if (!stray) expected.push_back(e);
  }
  return stream;
}

// The answers in what the client read: interim "100 Continue" left out.
std::vector<std::string> answer_bodies(std::string_view read) {
  std::vector<std::string> bodies;
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  while (!read.empty()) {
    if (read.starts_with(kContinue)) {
      read.remove_prefix(kContinue.size());
      continue;
    }
    const size_t end = read.find("\r\n\r\n");
    const size_t at = read.find("Content-Length: ");
    check(end != std::string_view::npos && at < end);
    const size_t length = std::stoul(std::string(read.substr(at + 16, read.find('\r', at) - at - 16)));
    check(read.size() >= end + 4 + length);
    bodies.emplace_back(read.substr(end + 4, length));
    read.remove_prefix(end + 4 + length);
  }
  return bodies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Expected> expected;
  const std::string stream = client_stream(in, expected);

  LoopbackConnection::TimePoint now{}, waiting_since = now;
  LoopbackConnection c(now);
  size_t delivered = 0, taken = 0, answered = 0;
  bool ended = false, serving = false, dropped = false, matched = true;
  std::string read;

  auto deliver = [&](size_t most) {
    const size_t n = std::min({c.wants_input(), stream.size() - delivered, most});
    check(c.wants_input() <= LoopbackConnection::kReadChunk);
    if (n == 0 || ended) return false;
    c.received(std::string_view(stream).substr(delivered, n), now);
    delivered += n;
    return true;
  };
  auto take = [&] {
    if (serving) return false;
    auto r = c.take_request(now);
    if (!r) return false;
    if (taken < expected.size()) {
      const Expected& e = expected[taken];
      matched = matched && r->method == e.method && r->target == e.target && r->body == e.body;
    }
    ++taken;
    serving = true;
    waiting_since = now;
    return true;
  };
  auto answer = [&] {
    if (!serving) return false;
    c.answer(corvane::LoopbackReply{200, "#" + std::to_string(answered++)});
    serving = false;
    return true;
  };
  auto client_reads = [&](size_t most) {
    const size_t n = std::min(c.unsent().size(), most);
    if (n == 0) return false;
    read += c.unsent().substr(0, n);
    c.sent(n);
    return true;
  };

  // The fuzzer's choices, while they last.
  while (in.remaining_bytes() > 0 && !dropped && !c.finished()) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
        deliver(in.ConsumeIntegralInRange<size_t>(1, 4096));
        break;
      case 1:
        client_reads(in.ConsumeIntegralInRange<size_t>(1, 512));
        break;
      case 2:
        take();
        break;
      case 3:
        answer();
        break;
      case 4:
        // Each request is due 10 s after the one before was taken, whatever
        // the answers did; a whole one that can be taken is never late.
        now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 12'000));
        dropped = c.expired(now);
        check(dropped == (!serving && now >= waiting_since + 10s && !(c.ready() && c.unsent().empty())));
        break;
      case 5:
        if (in.ConsumeBool() || delivered == stream.size()) {
          c.input_ended();
          ended = true;
        }
        break;
      case 6:
        dropped = !serving && in.ConsumeIntegralInRange(0, 15) == 0;
        break;  // to make room
      default:
        break;
    }
    check(c.held() <= kHeldBound);
  }
  if (dropped) return 0;

  // Then a client that sends everything, ends, and reads every answer, and
  // a server that serves at once, while the clock stands still.
  for (bool progress = true; progress && !c.finished();) {
    progress = deliver(SIZE_MAX);
    progress = take() || progress;
    progress = answer() || progress;
    progress = client_reads(SIZE_MAX) || progress;
    if (!progress && !ended && delivered == stream.size()) {
      c.input_ended();
      ended = progress = true;
    }
    check(c.held() <= kHeldBound);
  }
  check(matched);
  check(c.finished() || !ended);
  if (!ended) return 0;  // the client ended early: what it had sent whole was answered

  // Whole requests before any stray byte: all taken, up to one that closes.
  size_t due = 0;
  while (due < expected.size() && !expected[due].closes) ++due;
  if (due < expected.size()) ++due;
  if (delivered == stream.size()) check(taken >= due);
  const auto bodies = answer_bodies(read);
  size_t n = 0;
  for (const auto& b : bodies) {
    if (b.starts_with("#")) check(b == "#" + std::to_string(n++));
  }
  check(n == answered);
  return 0;
}
