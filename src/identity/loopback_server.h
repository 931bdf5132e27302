// A small HTTP/1.1 server on 127.0.0.1 whose requests are handled one at a
// time by the thread that calls receive(). It has no threads of its own:
// receive() polls every connection without blocking on any, so idle or
// half-sent connections cost a slot, never the time of a real request.
// Every call, and the destruction of every exchange, happens on one thread.
//
// Limits: each connection holds a bounded number of bytes and must bring
// each request whole within 10 s (loopback_connection.h); at most 512
// connections, and none that would leave the process fewer than 16 free
// descriptors for its own files. To make room, the connection silent for
// longest that is not being served is closed.
#pragma once

#include "base/error.h"
#include "identity/http_request.h"
#include "identity/loopback_connection.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

using LoopbackRequest = HttpRequest;

class LoopbackServer {
 public:
  // One queued request; answer it with respond(). Destroyed unanswered, it
  // answers 503.
  class Exchange;
  using ExchangePtr = std::shared_ptr<Exchange>;

  // Binds 127.0.0.1 on a port the system chooses, for this socket alone (no
  // other socket can share the port), and starts listening.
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

  // Sends what is still unsent (for a short while) and closes every
  // connection; exchanges still held answer nobody.
  void close();

 private:
  struct Impl;
  struct Connection;
  explicit LoopbackServer(std::unique_ptr<Impl> impl, uint16_t port);
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

}  // namespace corvane
