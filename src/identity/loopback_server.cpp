#include "identity/loopback_server.h"

#include "base/file_io.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Beyond this many connections the one silent for longest is closed.
constexpr size_t kMaxConnections = 512;
// Descriptors left to the rest of the process (its data files, the file
// watcher's hashing, sockets of its own): the server never takes them.
constexpr size_t kReservedDescriptors = 16;
// What close() still spends on sending replies already given.
constexpr auto kFinalFlush = 500ms;
// How long accepting rests when no connection can be given up for a new one.
constexpr auto kAcceptPause = 100ms;
// The most a closing connection reads and drops while it lingers: more than
// a client that stopped sending on seeing the answer still has on the way,
// and little for one that floods.
constexpr size_t kLingerBytes = 256 * 1024;
// The kernel's buffer for each connection's answers (it doubles it), fixed:
// grown on its own it takes megabytes of answers to a client that reads
// none before the connection stalls. The page is a tenth of it.
constexpr int kSendBuffer = 64 * 1024;

std::string system_text(int err) { return std::strerror(err); }

// How many more descriptors the process may open: its limit less those open
// now. Counting them reads /proc/self/fd, so a count is kept for 100 ms, or
// until the room it left is small, with the server's own connections opened
// and closed since added to it.
class DescriptorRoom {
 public:
  size_t free(size_t connections, Steady::time_point now) {
    const size_t open = counted_ + connections >= connections_then_ ? counted_ + connections - connections_then_ : 0;
    const size_t estimate = limit_ > open ? limit_ - open : 0;
    if (now - counted_at_ < 100ms && estimate > 2 * kReservedDescriptors) return estimate;
    count(connections, now);
    return limit_ > counted_ ? limit_ - counted_ : 0;
  }

 private:
  void count(size_t connections, Steady::time_point now) {
    counted_at_ = now;
    connections_then_ = connections;
    rlimit r{};
    limit_ =
        ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? static_cast<size_t>(r.rlim_cur) : SIZE_MAX;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) {
      // Out of descriptors already, or no /proc: then only a failed accept tells.
      counted_ = errno == EMFILE || errno == ENFILE ? limit_ : 0;
      return;
    }
    size_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    counted_ = n > 0 ? n - 1 : 0;  // less the directory's own
  }

  size_t limit_ = SIZE_MAX;
  size_t counted_ = 0;
  size_t connections_then_ = 0;
  Steady::time_point counted_at_{};
};

}  // namespace

struct LoopbackServer::Connection {
  UniqueFd fd;
  LoopbackConnection state;
  Steady::time_point accepted;
  std::chrono::milliseconds linger;
  bool input_ended = false;  // the client's end of stream was read
  // Own sending ended; input is dropped until then, kLingerBytes at most.
  std::optional<Steady::time_point> lingering_until;
  size_t dropped = 0;

  Connection(int socket, Steady::time_point now, const LoopbackServerOptions& options)
      : fd(socket), state(now, HttpLimits{}, options.request_wait), accepted(now), linger(options.linger) {}

  bool open() const { return fd.valid(); }
  void drop() { fd.reset(); }

  // Sends what it can without waiting; ends when finished.
  void flush() {
    for (std::string_view out = state.unsent(); open() && !out.empty(); out = state.unsent()) {
      const ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        state.sent(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        return drop();
      }
    }
    if (open() && state.finished()) end();
  }

  // Everything is sent: closes at once when nothing more can come from the
  // client, else lingers (LoopbackServerOptions::linger).
  void end() {
    if (input_ended || linger <= std::chrono::milliseconds::zero()) return drop();
    if (lingering_until) return;
    ::shutdown(fd.get(), SHUT_WR);
    lingering_until = Steady::now() + linger;
  }

  bool expired(Steady::time_point now) const { return lingering_until ? now >= *lingering_until : state.expired(now); }
  Steady::time_point deadline() const { return lingering_until ? *lingering_until : state.deadline(); }

  // One read a round, of what the connection asks for or, lingering, of
  // what is dropped: a fast sender gets no more of the loop than any other.
  void read() {
    char buf[LoopbackConnection::kReadChunk];
    const size_t want = lingering_until ? sizeof buf : std::min(state.wants_input(), sizeof buf);
    if (want == 0) return;
    ssize_t n;
    do {
      n = ::recv(fd.get(), buf, want, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0 && lingering_until) {
      dropped += static_cast<size_t>(n);
      if (dropped > kLingerBytes) return drop();
    } else if (n > 0) {
      state.received(std::string_view(buf, static_cast<size_t>(n)), Steady::now());
    } else if (n == 0) {
      input_ended = true;
      state.input_ended();
      if (lingering_until) return drop();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return drop();
    }
    flush();  // a refusal or "100 Continue"; or the end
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
    if (!connection_->open()) return;
    connection_->state.answer(reply);
    connection_->flush();
  }
  const HttpRequest& request() const { return request_; }

 private:
  std::shared_ptr<Connection> connection_;
  HttpRequest request_;
  bool answered_ = false;
};

struct LoopbackServer::Impl {
  explicit Impl(LoopbackServerOptions o) : options(o) {}

  LoopbackServerOptions options;
  UniqueFd listener;
  std::vector<std::shared_ptr<Connection>> connections;
  // This round's turns: the connections that had a whole request when it
  // began, each once. A request that comes whole behind an answered one
  // waits for the next round, after every other connection's turn.
  std::vector<std::shared_ptr<Connection>> turns;
  size_t turn = 0;
  std::optional<Error> failure;
  Steady::time_point accept_paused_until{};
  DescriptorRoom room;

  std::optional<ExchangePtr> next_turn() {
    while (turn < turns.size()) {
      const std::shared_ptr<Connection> c = std::move(turns[turn++]);
      if (!c->open()) continue;
      if (auto request = c->state.take_request(Steady::now())) {
        return std::make_shared<Exchange>(c, std::move(*request));
      }
    }
    return std::nullopt;
  }

  void begin_round() {
    turns.clear();
    turn = 0;
    for (const auto& c : connections) {
      if (c->open() && c->state.can_take()) turns.push_back(c);
    }
  }

  // Makes room by closing the connection silent for longest that has no
  // request being served or waiting, and was accepted before `round` (so that every connection
  // is read at least once: else a flood of new ones would push out each
  // real request before it is read). Accepting waits for the next round
  // when only newer ones are left, and rests a while when none is.
  bool evict_one(Steady::time_point round) {
    std::shared_ptr<Connection> oldest;
    bool newer = false;
    for (const auto& c : connections) {
      if (!c->open() || c->state.busy() || c->state.ready()) continue;
      if (c->accepted >= round) {
        newer = true;
      } else if (!oldest || c->state.last_heard() < oldest->state.last_heard()) {
        oldest = c;
      }
    }
    if (!oldest) {
      if (!newer) accept_paused_until = Steady::now() + kAcceptPause;
      return false;
    }
    oldest->drop();
    prune();
    return true;
  }

  bool room_for_one() {
    return connections.size() < kMaxConnections && room.free(connections.size(), Steady::now()) > kReservedDescriptors;
  }

  void accept_all() {
    const auto round = Steady::now();
    for (;;) {
      if (!room_for_one() && !evict_one(round)) return;  // the kernel's queue holds the rest
      const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && evict_one(round)) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_paused_until = Steady::now() + kAcceptPause;
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // else delayed ACKs hold each reply
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
      connections.push_back(std::make_shared<Connection>(fd, Steady::now(), options));
    }
  }

  void prune() {
    std::erase_if(connections, [](const auto& c) { return !c->open(); });
  }

  // One round of waiting on every socket, at most until `until`, and not at
  // all when a whole request waits for its turn.
  void poll_once(Steady::time_point until) {
    std::vector<pollfd> fds;
    fds.reserve(connections.size() + 1);
    const auto begun = Steady::now();
    const bool accepting = begun >= accept_paused_until;
    fds.push_back({listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
    Steady::time_point wake = accepting ? until : std::min(until, accept_paused_until);
    for (const auto& c : connections) {
      short events = 0;
      if (c->lingering_until || c->state.wants_input() > 0) events |= POLLIN;
      if (!c->state.unsent().empty()) events |= POLLOUT;
      fds.push_back({c->fd.get(), events, 0});
      if (c->state.can_take()) wake = begun;
      if (!c->state.busy()) wake = std::min(wake, c->deadline());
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
      if (re & (POLLNVAL | POLLERR)) {
        c->drop();
        continue;
      }
      if (re & POLLOUT) c->flush();
      if (re & POLLIN) {
        c->read();
      } else if (re & POLLHUP) {
        c->drop();  // gone both ways: nothing can be read from it or sent to it
      }
    }
    if (fds[0].revents & POLLIN) accept_all();
    const auto now = Steady::now();
    for (const auto& c : connections) {
      if (c->open() && c->expired(now)) c->drop();
    }
    prune();
  }

  void shut() {
    listener.reset();
    turns.clear();
    const auto until = Steady::now() + kFinalFlush;
    for (;;) {
      std::vector<pollfd> fds;
      for (const auto& c : connections) {
        if (c->open() && !c->state.unsent().empty()) fds.push_back({c->fd.get(), POLLOUT, 0});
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

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind_loopback(LoopbackServerOptions options) {
  // No SO_REUSEADDR or SO_REUSEPORT: the port is this socket's alone.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error("cannot listen on 127.0.0.1: " + system_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return Error("cannot listen on 127.0.0.1: " + system_text(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error("cannot listen on 127.0.0.1: " + system_text(errno));
  }
  auto impl = std::make_unique<Impl>(options);
  impl->listener = std::move(fd);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl), ntohs(addr.sin_port)));
}

Result<std::optional<LoopbackServer::ExchangePtr>> LoopbackServer::receive(std::chrono::milliseconds wait) {
  if (!impl_) return Error("the server is closed");
  const auto until = Steady::now() + wait;
  for (bool polled = false;; polled = true) {
    if (auto next = impl_->next_turn()) return std::optional<ExchangePtr>(std::move(*next));
    if (impl_->failure) return *impl_->failure;
    if (polled && Steady::now() >= until) return std::optional<ExchangePtr>();
    impl_->poll_once(until);
    impl_->begin_round();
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
