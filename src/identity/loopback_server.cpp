#include "identity/loopback_server.h"

#include "identity/http_status.h"
#include "base/file_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace corvane {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connection must bring its next request whole within this; idle and
// half-sent ones are closed after it.
constexpr auto kRequestWait = 10s;
// Beyond this many connections the one silent for longest is closed.
constexpr size_t kMaxConnections = 512;
// What close() still spends on sending replies already given.
constexpr auto kFinalFlush = 500ms;
constexpr size_t kReadChunk = 16 * 1024;
constexpr HttpLimits kLimits{};

std::string system_text(int err) { return std::strerror(err); }

std::string reply_bytes(const LoopbackReply& reply, bool head, bool close) {
  std::string out = "HTTP/1.1 " + http_status_text(static_cast<uint16_t>(reply.status)) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += reply.body;
  return out;
}

}  // namespace

struct LoopbackServer::Connection {
  UniqueFd fd;
  std::string in;       // received, not yet taken as a request
  size_t scanned = 0;   // where the search for the header end goes on
  std::string out;      // to send
  bool busy = false;    // a request is with the serving thread
  bool closing = false; // close once `out` is sent
  bool peer_done = false;
  bool continued = false;  // "100 Continue" sent for the request being read
  Steady::time_point deadline;
  Steady::time_point last_heard;

  bool open() const { return fd.valid(); }

  void drop() {
    fd.reset();
    in.clear();
    out.clear();
  }

  // Sends what it can without waiting; closes when done and asked to.
  void flush() {
    while (open() && !out.empty()) {
      const ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        drop();
        return;
      }
    }
    if (open() && closing) drop();
  }

  void answer(const LoopbackReply& reply, bool head, bool keep_alive) {
    busy = false;
    if (!open()) return;
    if (!keep_alive || peer_done) closing = true;
    out += reply_bytes(reply, head, closing);
    deadline = Steady::now() + kRequestWait;
    flush();
  }

  void refuse(int status) {
    in.clear();
    closing = true;
    LoopbackReply reply{status, http_status_text(static_cast<uint16_t>(status)), "text/plain; charset=UTF-8"};
    out += reply_bytes(reply, false, true);
    flush();
  }
};

class LoopbackServer::Exchange {
 public:
  Exchange(std::shared_ptr<Connection> connection, HttpRequest request)
      : connection_(std::move(connection)), request_(std::move(request)) {}
  ~Exchange() { answer(LoopbackReply{503, "unavailable"}); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void answer(const LoopbackReply& reply) {
    if (answered_) return;
    answered_ = true;
    connection_->answer(reply, request_.method == "HEAD", request_.keep_alive);
  }
  const HttpRequest& request() const { return request_; }

 private:
  std::shared_ptr<Connection> connection_;
  HttpRequest request_;
  bool answered_ = false;
};

struct LoopbackServer::Impl {
  UniqueFd listener;
  std::vector<std::shared_ptr<Connection>> connections;
  std::deque<ExchangePtr> ready;
  std::optional<Error> failure;
  Steady::time_point accept_paused_until{};  // out of descriptors with nothing to give up

  // Takes the next whole request out of c's bytes, or refuses a bad one.
  void take_request(const std::shared_ptr<Connection>& c) {
    if (c->busy || !c->open() || c->closing) return;
    // Blank lines before a request are allowed and skipped.
    const size_t start = c->in.find_first_not_of("\r\n");
    if (start == std::string::npos) {
      c->in.clear();
      c->scanned = 0;
      return;
    }
    if (start > 0) {
      c->in.erase(0, start);
      c->scanned = 0;
    }
    const size_t header_end = find_header_end(c->in, c->scanned);
    if (header_end == 0) {
      c->scanned = c->in.size() > 2 ? c->in.size() - 2 : 0;
      if (c->in.size() > kLimits.max_header_bytes) c->refuse(400);
      return;
    }
    if (header_end > kLimits.max_header_bytes) return c->refuse(400);
    c->scanned = header_end > 2 ? header_end - 2 : 0;
    HttpParse p = parse_http_request(c->in, header_end, kLimits);
    switch (p.outcome) {
      case HttpParse::Outcome::refused:
        return c->refuse(p.status);
      case HttpParse::Outcome::incomplete:
        if (p.wants_continue && !c->continued) {
          c->continued = true;
          c->out += "HTTP/1.1 100 Continue\r\n\r\n";
          c->flush();
        }
        return;
      case HttpParse::Outcome::complete:
        break;
    }
    c->in.erase(0, p.consumed);
    c->scanned = 0;
    c->continued = false;
    c->busy = true;
    ready.push_back(std::make_shared<Exchange>(c, std::move(p.request)));
  }

  void read_from(const std::shared_ptr<Connection>& c) {
    char buf[kReadChunk];
    // A bounded amount per round, so one fast sender cannot hold the loop.
    for (int round = 0; round < 8 && c->open(); ++round) {
      const ssize_t n = ::recv(c->fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c->in.append(buf, static_cast<size_t>(n));
        c->last_heard = Steady::now();
        if (c->in.size() > kLimits.max_header_bytes + kLimits.max_body_bytes + 64 * 1024) break;
        continue;
      }
      if (n == 0) {
        c->peer_done = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c->drop();
      }
      break;
    }
    take_request(c);
    // The peer stopped sending with no whole request left to answer.
    if (c->open() && c->peer_done && !c->busy && c->out.empty()) c->drop();
  }

  // Makes room by closing the connection silent for longest that is not
  // waiting for its reply; false when there is none.
  bool evict_one() {
    std::shared_ptr<Connection> oldest;
    for (const auto& c : connections) {
      if (c->open() && !c->busy && (!oldest || c->last_heard < oldest->last_heard)) oldest = c;
    }
    if (!oldest) return false;
    oldest->drop();
    return true;
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && evict_one()) {
          prune();
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_paused_until = Steady::now() + 100ms;
        return;  // the kernel's queue holds the rest
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // else delayed ACKs hold each reply
      auto c = std::make_shared<Connection>();
      c->fd = UniqueFd(fd);
      c->last_heard = Steady::now();
      c->deadline = c->last_heard + kRequestWait;
      if (connections.size() >= kMaxConnections) {
        evict_one();
        prune();
      }
      connections.push_back(std::move(c));
    }
  }

  void prune() {
    std::erase_if(connections, [](const auto& c) { return !c->open(); });
  }

  // One round of waiting on every socket, at most until `until`.
  void poll_once(Steady::time_point until) {
    std::vector<pollfd> fds;
    fds.reserve(connections.size() + 1);
    const bool accepting = Steady::now() >= accept_paused_until;
    fds.push_back({listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
    Steady::time_point wake = accepting ? until : std::min(until, accept_paused_until);
    for (const auto& c : connections) {
      short events = 0;
      if (!c->busy && !c->peer_done) events |= POLLIN;
      if (!c->out.empty()) events |= POLLOUT;
      fds.push_back({c->fd.get(), events, 0});
      if (!c->busy) wake = std::min(wake, c->deadline);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Steady::now());
    const int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno != EINTR) failure = Error("poll: " + system_text(errno));
      return;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      failure = Error("the server stopped accepting connections");
      return;
    }
    // Connections added by accept_all() below were not polled this round.
    const size_t polled = connections.size();
    for (size_t i = 0; i < polled; ++i) {
      const auto c = connections[i];
      const short re = fds[i + 1].revents;
      if (re & POLLNVAL) {
        c->drop();
        continue;
      }
      if (re & POLLOUT) c->flush();
      if (re & (POLLIN | POLLHUP | POLLERR)) read_from(c);
    }
    if (fds[0].revents & POLLIN) accept_all();
    const auto now = Steady::now();
    for (const auto& c : connections) {
      if (c->open() && !c->busy && now >= c->deadline) c->drop();
    }
    prune();
  }

  void shut() {
    listener.reset();
    ready.clear();  // each answers 503
    const auto until = Steady::now() + kFinalFlush;
    for (;;) {
      std::vector<pollfd> fds;
      for (const auto& c : connections) {
        if (c->open() && !c->out.empty()) fds.push_back({c->fd.get(), POLLOUT, 0});
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now()).count();
      if (fds.empty() || left <= 0) break;
      if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
      for (const auto& c : connections) c->flush();
    }
    for (const auto& c : connections) c->drop();  // exchanges still held answer nobody
    connections.clear();
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl, uint16_t port) : impl_(std::move(impl)), port_(port) {}

LoopbackServer::~LoopbackServer() { close(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind_loopback() {
  // No SO_REUSEADDR or SO_REUSEPORT: the port is this socket's alone.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error("cannot listen on 127.0.0.1: " + system_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return Error("cannot listen on 127.0.0.1: " + system_text(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error("cannot listen on 127.0.0.1: " + system_text(errno));
  }
  auto impl = std::make_unique<Impl>();
  impl->listener = std::move(fd);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl), ntohs(addr.sin_port)));
}

Result<std::optional<LoopbackServer::ExchangePtr>> LoopbackServer::receive(std::chrono::milliseconds wait) {
  if (!impl_) return Error("the server is closed");
  const auto until = Steady::now() + wait;
  for (bool polled = false;; polled = true) {
    // Requests that came behind an answered one on the same connection.
    for (size_t i = 0; i < impl_->connections.size(); ++i) impl_->take_request(impl_->connections[i]);
    if (!impl_->ready.empty()) {
      ExchangePtr next = std::move(impl_->ready.front());
      impl_->ready.pop_front();
      return std::optional<ExchangePtr>(std::move(next));
    }
    if (impl_->failure) return *impl_->failure;
    if (polled && Steady::now() >= until) return std::optional<ExchangePtr>();
    impl_->poll_once(until);
  }
}

const LoopbackRequest& LoopbackServer::request(const ExchangePtr& exchange) { return exchange->request(); }

void LoopbackServer::respond(const ExchangePtr& exchange, LoopbackReply reply) { exchange->answer(reply); }

void LoopbackServer::close() {
  if (!impl_) return;
  impl_->shut();
  impl_.reset();
}

}  // namespace corvane
