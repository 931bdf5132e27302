// One connection of the loopback server as a state machine without its
// socket: the server hands it the bytes it reads and sends the bytes it
// offers, and asks it what to wait for. Apart from the socket, one fuzz
// target drives it through every split of the bytes and turn of the clock.
//
// What a connection holds is bounded whatever the client does: the bytes of
// one read not yet parsed, one request being read (HttpLimits), and one
// answer not yet sent. The connection reads nothing more while an answer is
// unsent, so a client that never reads its answers stalls only itself, and
// is closed when its next request is late.
#pragma once

#include "identity/http_request.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct LoopbackReply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=UTF-8";
  std::vector<std::pair<std::string, std::string>> headers{};  // further fields, as given
};

class LoopbackConnection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Each request must be whole within `request_wait` (by default this) of
  // the moment the connection began waiting for it: its opening, or the
  // taking of the one before. Answers do not move it.
  static constexpr std::chrono::milliseconds kRequestWait{10'000};
  // The most one read may bring.
  static constexpr size_t kReadChunk = 16 * 1024;

  explicit LoopbackConnection(TimePoint now, HttpLimits limits = {},
                              std::chrono::milliseconds request_wait = kRequestWait);

  // How many bytes to read now: none while a request is being served or
  // waits to be taken, while an answer is unsent, while bytes already read
  // wait for their turn, after the client stopped sending, or when closing.
  size_t wants_input() const;
  // Bytes read from the client; at most wants_input() of them.
  void received(std::string_view bytes, TimePoint now);
  // The client stopped sending (end of stream). Requests it sent whole are
  // still answered, one after the other; then the connection finishes.
  void input_ended();

  // The next whole request, when none is being served and no answer is
  // unsent; the connection is then busy until answer().
  std::optional<HttpRequest> take_request(TimePoint now);
  // Answers the request taken last ("Connection: close" and closing when it
  // did not keep the connection alive; no body for HEAD).
  void answer(const LoopbackReply& reply);
  bool busy() const { return busy_; }
  // A whole request waits to be taken, at once or after the answer before it
  // is sent.
  bool ready() const { return !busy_ && reader_.state() == HttpRequestReader::State::complete; }
  // ... and take_request() would give it now.
  bool can_take() const { return ready() && !closing_ && out_.empty(); }

  // Bytes to send, and how many of them went out.
  std::string_view unsent() const { return std::string_view(out_).substr(out_at_); }
  void sent(size_t n);

  // Nothing more will be read or sent: the socket can be closed.
  bool finished() const;
  // When the connection is closed unless a request is being served or is
  // whole and can be taken: its next request is late.
  TimePoint deadline() const { return waiting_since_ + request_wait_; }
  bool expired(TimePoint now) const;
  TimePoint last_heard() const { return last_heard_; }

  // Bytes the connection holds (buffers and the request being read).
  size_t held() const;

 private:
  void advance();
  void refuse(int status);

  HttpRequestReader reader_;
  std::string in_;    // read, not yet parsed: what followed a whole request
  size_t in_at_ = 0;  // in in_, where parsing goes on
  std::string out_;
  size_t out_at_ = 0;
  bool busy_ = false;
  bool head_ = false;        // the request being served is HEAD
  bool keep_alive_ = false;  // of the request being served
  bool closing_ = false;     // finish once out_ is sent
  bool input_ended_ = false;
  bool continued_ = false;  // "100 Continue" sent for the request being read
  std::chrono::milliseconds request_wait_;
  TimePoint waiting_since_;
  TimePoint last_heard_;
};

// The bytes of an answer: status line, Content-Type, Content-Length, the
// reply's further fields, "Connection: close" when closing, then the body
// unless `head`.
std::string reply_bytes(const LoopbackReply& reply, bool head, bool close);

}  // namespace corvane
