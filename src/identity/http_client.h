// The blocking HTTP(S) client the enrollment and renewal threads use.
//
// Servers are verified against the built-in roots only; an "http" URL is
// used as given, without TLS. The time-out applies separately to waiting for
// the reply's status line and headers, and to receiving its body, each on the
// monotonic clock from the moment that wait begins.
//
// Error messages are the client's texts: "builder error", "error sending
// request", "error following redirect", "request or response body error",
// "error decoding response body", followed by " for url (URL)" when the error
// concerns a known URL. The transport's own text (or "operation timed out")
// is the cause. One client serves one thread; it is never shared.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// A reply: its status and its body, or the failure of receiving the body
// (kept until the body is asked for).
struct HttpReply {
  uint16_t status = 0;
  Result<std::string> body = std::string();
};

class HttpClient {
 public:
  // Sets up a client; nothing is sent yet. `roots_pem` replaces the built-in
  // roots (a PEM bundle, copied) where a server of one's own must be trusted.
  static Result<HttpClient> build(std::chrono::milliseconds timeout,
                                  std::optional<std::string_view> roots_pem = std::nullopt);

  // A reply of any status, or the error of a request that got none.
  Result<HttpReply> get(const std::string& url) const;
  // Sends json as the body with Content-Type "application/json".
  Result<HttpReply> post_json(const std::string& url, const std::string& json) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Handle;
  HttpClient(std::shared_ptr<Handle> handle, std::chrono::milliseconds timeout)
      : handle_(std::move(handle)), timeout_(timeout) {}
  Result<HttpReply> perform(const std::string& url, const std::string* json) const;

  std::shared_ptr<Handle> handle_;
  std::chrono::milliseconds timeout_;
};

// "error decoding response body" with cause — a decoding error has no URL.
Error body_decode_error(std::string cause);

}  // namespace corvane
