/*
 * Implements the socketless connection as a state machine around one HttpRequestReader. Bytes that
 * arrive while nothing is pending go straight to the reader; anything after a whole request is
 * kept in in_. take_request() marks the connection busy, answer() writes the reply into out_, and
 * sent() drains out_ and then calls advance() to resume parsing in_. advance() also queues
 * refusals and "100 Continue" in out_, so each of them waits until no answer is unsent.
 */
#include "identity/loopback_connection.h"

#include "identity/http_status.h"

namespace corvane {

namespace {

// 431 is not among the common phrases, and only this server sends it.
std::string status_text(int status) {
  // Handled before the shared table, so this status never reaches http_status_text's unknown-code
  // phrase.
  if (status == 431) return "431 Request Header Fields Too Large";
  return http_status_text(static_cast<uint16_t>(status));
}

}  // namespace

// For HEAD, Content-Length still gives the body's size even though no body is written: a body "ok"
// with head true yields "Content-Length: 2" and ends at the blank line.
std::string reply_bytes(const LoopbackReply& reply, bool head, bool close) {
  std::string out = "HTTP/1.1 " + status_text(reply.status) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += reply.body;
  return out;
}

LoopbackConnection::LoopbackConnection(TimePoint now, HttpLimits limits, std::chrono::milliseconds request_wait)
    : reader_(limits), request_wait_(request_wait), waiting_since_(now), last_heard_(now) {}

size_t LoopbackConnection::wants_input() const {
  // Leftover bytes in in_ must be parsed before any more are read, which keeps the unparsed input
  // to one read.
  if (busy_ || closing_ || input_ended_ || !out_.empty() || in_at_ < in_.size()) return 0;
  return reader_.state() == HttpRequestReader::State::reading ? kReadChunk : 0;
}

void LoopbackConnection::received(std::string_view bytes, TimePoint now) {
  last_heard_ = now;
  // Parsed as it comes; only what follows a whole request is kept for later.
  if (in_at_ == in_.size() && !busy_ && !closing_ && out_.empty()) {
    // feed returns how many bytes it consumed; only the part after a whole request stays in bytes
    // and is appended below.
    bytes.remove_prefix(reader_.feed(bytes));
  }
  // A refused request ends the connection, so anything after it is dropped rather than buffered.
  if (reader_.state() != HttpRequestReader::State::refused) in_.append(bytes);
  advance();
}

void LoopbackConnection::input_ended() { input_ended_ = true; }

std::optional<HttpRequest> LoopbackConnection::take_request(TimePoint now) {
  if (!can_take()) return std::nullopt;
  HttpRequest r = reader_.take();
  busy_ = true;
  head_ = r.method == "HEAD";
  keep_alive_ = r.keep_alive;
  continued_ = false;
  waiting_since_ = now;
  return r;
}

void LoopbackConnection::answer(const LoopbackReply& reply) {
  if (!busy_) return;
  busy_ = false;
  // Decided before reply_bytes so that the "Connection: close" header matches the closing that
  // follows.
  if (!keep_alive_) closing_ = true;
  out_ = reply_bytes(reply, head_, closing_);
  out_at_ = 0;
}

void LoopbackConnection::sent(size_t n) {
  out_at_ += n;
  if (out_at_ < out_.size()) return;
  // Swapping with an empty string releases the buffer's capacity, which clear() would keep, so
  // held() shrinks.
  std::string().swap(out_);
  out_at_ = 0;
  advance();
}

bool LoopbackConnection::finished() const {
  if (!out_.empty()) return false;
  if (closing_) return true;
  // After the client's end, what it sent whole is answered first.
  return input_ended_ && !busy_ && reader_.state() != HttpRequestReader::State::complete;
}

bool LoopbackConnection::expired(TimePoint now) const {
  // A request being served never expires, however long the caller takes to answer.
  if (busy_ || now < deadline()) return false;
  // A whole request is late only when an unsent answer keeps it waiting.
  return reader_.state() != HttpRequestReader::State::complete || !out_.empty();
}

size_t LoopbackConnection::held() const { return in_.capacity() + out_.capacity() + reader_.held(); }

void LoopbackConnection::advance() {
  if (busy_ || closing_ || !out_.empty()) return;
  if (reader_.state() == HttpRequestReader::State::reading && in_at_ < in_.size()) {
    in_at_ += reader_.feed(std::string_view(in_).substr(in_at_));
    if (in_at_ == in_.size()) {
      // The buffer is released as soon as it is fully parsed, not merely emptied.
      std::string().swap(in_);
      in_at_ = 0;
    }
  }
  if (reader_.state() == HttpRequestReader::State::refused) return refuse(reader_.status());
  // continued_ is reset by take_request, so each request gets at most one "100 Continue", and only
  // once no answer is unsent.
  if (reader_.wants_continue() && !continued_) {
    continued_ = true;
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
  }
}

void LoopbackConnection::refuse(int status) {
  std::string().swap(in_);
  in_at_ = 0;
  closing_ = true;
  // The refusal's body is its own status text, for example "431 Request Header Fields Too Large",
  // and it is always sent with "Connection: close".
  out_ = reply_bytes(LoopbackReply{status, status_text(status)}, false, true);
  out_at_ = 0;
}

}  // namespace corvane
