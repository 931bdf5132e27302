// A small HTTP/1.1 server on 127.0.0.1 whose requests are handled one at a
// time by the thread that calls receive(): the server's own threads accept
// connections, parse requests and queue them, each waiting for its answer.
#pragma once

#include "receipts/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct LoopbackRequest {
  std::string method;
  std::string target;  // the URL as received: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct LoopbackReply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=UTF-8";
};

class LoopbackServer {
 public:
  // One queued request; answer it with respond(). Destroyed unanswered, it
  // answers 503.
  class Exchange;
  using ExchangePtr = std::shared_ptr<Exchange>;

  // Binds 127.0.0.1 on a port the system chooses and starts accepting.
  static Result<std::unique_ptr<LoopbackServer>> bind_loopback();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

  // The next request, waiting at most `wait`; nullopt when none came; an
  // error when the server stopped accepting.
  Result<std::optional<ExchangePtr>> receive(std::chrono::milliseconds wait);
  static const LoopbackRequest& request(const ExchangePtr& exchange);
  static void respond(const ExchangePtr& exchange, LoopbackReply reply);

  // Answers what is still queued with 503 and stops the server.
  void close();

 private:
  struct Impl;
  explicit LoopbackServer(std::unique_ptr<Impl> impl, uint16_t port);
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

}  // namespace corvane
