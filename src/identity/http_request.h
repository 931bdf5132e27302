// Reading HTTP/1.x requests out of a connection's bytes as they arrive.
// Pure: no sockets, no clock; the loopback server feeds it what it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct HttpRequest {
  std::string method;
  std::string target;  // the URL as received: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;  // the connection stays open after the reply
};

struct HttpLimits {
  // The request line and header fields together, and with them the size
  // lines (extensions included) and the trailer of a chunked body.
  size_t max_header_bytes = 16 * 1024;
  size_t max_body_bytes = 16 * 1024;  // the decoded body
  size_t max_fields = 100;
};

// Header names, and tokens in their values, compare without ASCII case.
bool ascii_iequal(std::string_view a, std::string_view b);

// One request at a time, fed in pieces of any size. Every byte is looked at
// a bounded number of times, so reading a request costs time linear in its
// length however it is split; what the reader holds stays within the limits
// (the header block, the decoded body, and the parsed fields).
//
// Refused requests: 400 (malformed: a bad request line, a control byte in
// the target or a field value, two Host fields, two different lengths, a
// length with chunked, bad chunk framing, chunk size lines beyond
// max_header_bytes), 413 (body beyond max_body_bytes), 431 (the header
// block or the trailer beyond max_header_bytes, more than max_fields
// fields), 501 (a transfer coding other than chunked alone), 505 (an HTTP
// version other than 1.0 and 1.1).
class HttpRequestReader {
 public:
  enum class State { reading, complete, refused };

  explicit HttpRequestReader(HttpLimits limits = {}) : limits_(limits) {}

  // Takes bytes from the front of `in` while reading; returns how many it
  // took: all of them, unless the request became whole or was refused with
  // bytes to spare (those belong to what the client sent next).
  size_t feed(std::string_view in);

  State state() const { return state_; }
  // Refused: the status to answer with; the connection is closed after it.
  int status() const { return status_; }
  // The header block is read, a body is awaited, and the client said it
  // waits for "100 Continue" before sending it.
  bool wants_continue() const { return wants_continue_; }
  // Some of a request has come (line ends before a request do not count).
  bool started() const { return phase_ != Phase::start; }

  // The whole request; the reader then starts on the next one.
  HttpRequest take();

  // Bytes held for the request being read.
  size_t held() const;

 private:
  enum class Phase { start, head, body, chunk_size, chunk_extension, chunk_data, chunk_data_end, trailer, done };

  size_t feed_head(std::string_view in);
  size_t feed_chunk_size(std::string_view in);
  size_t feed_trailer(std::string_view in);
  void end_head();
  void end_chunk_size();
  bool charge_framing(size_t n, int status = 400);  // false (and refused with `status`) beyond the limit
  void refuse(int status);
  void complete();

  HttpLimits limits_;
  State state_ = State::reading;
  Phase phase_ = Phase::start;
  int status_ = 0;
  bool wants_continue_ = false;
  std::string head_;         // the header block so far
  size_t line_start_ = 0;    // in head_: where the line being read began
  size_t framing_ = 0;       // header block and chunk framing so far
  std::string size_line_;    // the chunk size being read (before any ';')
  size_t remaining_ = 0;     // body or chunk bytes still to come
  size_t trailer_line_ = 0;  // length of the trailer line being read
  bool cr_seen_ = false;     // after chunk data: its CR came; trailer: the line began with CR
  HttpRequest request_;
};

}  // namespace corvane
