// A small HTTP/1.1 server on 127.0.0.1 whose requests are handled one at a
// time by the thread that calls receive(). It has no threads of its own:
// receive() polls every connection without blocking on any, so idle or
// half-sent connections cost a slot, never the time of a real request.
// Every call, and the destruction of every exchange, happens on one thread.
//
// Connections are served in rounds: each round accepts what is waiting,
// reads a bounded amount from each connection, then gives every connection
// that has a whole request one turn. A client that pipelines requests
// without end is served like any other, one request a round.
//
// Limits: each connection holds a bounded number of bytes (and the kernel
// 128 KiB of its answers) and must bring each request whole within 10 s
// (loopback_connection.h); at most 512 connections, and none that would
// leave the process fewer than 16 free descriptors for its own files. To
// make room, the connection silent for longest that is not being served is
// closed.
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

// How long the server waits on its clients; tests shorten the waits.
struct LoopbackServerOptions {
  // Each request must be whole within this (LoopbackConnection).
  std::chrono::milliseconds request_wait = LoopbackConnection::kRequestWait;
  // A connection closed while its client may still be sending (a refused
  // request, "Connection: close") first ends its own sending, then reads and
  // drops what comes (256 KiB at most) for at most this long or until the
  // client closes: closing with input unread resets the connection, and a
  // client still sending would fail before it reads the last answer.
  std::chrono::milliseconds linger = std::chrono::seconds(2);
};

class LoopbackServer {
 public:
  // One queued request; answer it with respond(). Destroyed unanswered, it
  // answers 503.
  class Exchange;
  using ExchangePtr = std::shared_ptr<Exchange>;

  // Binds 127.0.0.1 on a port the system chooses, for this socket alone (no
  // other socket can share the port), and starts listening.
  static Result<std::unique_ptr<LoopbackServer>> bind_loopback(LoopbackServerOptions options = {});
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
