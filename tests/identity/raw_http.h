// Plain TCP connections to a loopback server, for requests no HTTP client
// library would send: no length, a missing Host, half a request.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::testing {

class RawConnection {
 public:
  // Connects to address:port (IPv4 or IPv6 text); check connected(). A
  // buffer size, when given, is set for both directions before connecting
  // (the kernel's smallest is about 4 KiB): a client that reads nothing then
  // stalls soon.
  RawConnection(const char* address, int port, int buffer_size = 0) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in6);
    } else {
      error_ = EINVAL;
      return;
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && buffer_size > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
    }
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      error_ = errno;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int error() const { return error_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends what the socket takes now without waiting; false when the peer
  // is gone (closed or reset).
  bool send_some(std::string_view bytes, size_t* sent) {
    *sent = 0;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) *sent = static_cast<size_t>(n);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  // Waits until the peer's side holds everything sent so far (its kernel
  // acknowledged every byte), so the server can read it at its next look.
  void wait_delivered() const {
    for (int unsent = 1; ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent > 0;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Ends this side's sending (the peer reads the end of the stream) and
  // keeps reading.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `done` says the bytes so far are enough, the peer closes,
  // or the wait runs out; returns what came.
  template <class Done>
  std::string read_until(Done done, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!done(received_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        reset_ = n < 0 && errno == ECONNRESET;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  // Everything until the peer closes.
  std::string read_to_close(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    return read_until([](const std::string&) { return false; }, wait);
  }
  // Reads `count` whole replies (each with a Content-Length) and returns
  // everything received.
  std::string read_replies(size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    return read_until([count](const std::string& s) { return whole_replies(s) >= count; }, wait);
  }
  bool closed() const { return closed_; }
  // The peer closed with a reset, not in order.
  bool reset() const { return reset_; }

  // How many replies with a Content-Length the bytes hold in full.
  static size_t whole_replies(std::string_view s) {
    size_t n = 0;
    for (;;) {
      const size_t end = s.find("\r\n\r\n");
      if (end == std::string_view::npos) return n;
      const std::string_view head = s.substr(0, end);
      size_t length = 0;
      if (size_t at = head.find("Content-Length: "); at != std::string_view::npos) {
        length = std::stoul(std::string(head.substr(at + 16, head.find('\r', at) - at - 16)));
      }
      if (s.size() < end + 4 + length) return n;
      ++n;
      s.remove_prefix(end + 4 + length);
    }
  }

 private:
  int fd_ = -1;
  int error_ = 0;
  bool closed_ = false;
  bool reset_ = false;
  std::string received_;
};

}  // namespace corvane::testing
