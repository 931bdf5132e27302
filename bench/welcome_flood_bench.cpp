// The onboarding server under floods by clients without the token:
// pipelined requests whose answers are never read (8 and 400 connections),
// pipelined requests of 15 KB header blocks (20 connections), and chunk
// extensions and trailer lines without end (500 connections). Each client
// that the server closes connects again at once. Meanwhile the page's poll
// asks "/api/state" every 100 ms on its own connection.
//
// Counters: "rss_growth_mib", how far the process's resident memory rose
// above its level before the flood; "poll_median_ms" and "poll_max_ms", the
// median and slowest poll answer; "polls", how many polls were answered;
// "poll_failed", polls that got no 200 within 10 s; "tcp_pressure_ms", how
// long the kernel's TCP (of the whole machine) was short of memory meanwhile.
#include "welcome_bench_server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kFloodTime = 15s;  // longer than the server's 10 s wait for a request

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// TcpExt's TCPMemoryPressuresChrono: milliseconds spent in memory pressure.
double tcp_pressure_ms() {
  std::ifstream netstat("/proc/net/netstat");
  for (std::string names, values; std::getline(netstat, names) && std::getline(netstat, values);) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "TCPMemoryPressuresChrono") return std::stod(value);
    }
  }
  return 0;
}

// Room for the flood's sockets at both ends.
void raise_descriptor_limit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// One flooding client: sends `head` once per connection, then `repeat`
// over and over without reading a byte; connects again when closed. Its
// sockets' send buffers are the system's unless `send_buffer` is given.
struct FloodClient {
  int fd = -1;
  size_t sent_of_piece = 0;
  bool head_done = false;
};

class Flood {
 public:
  Flood(int port, size_t connections, std::string head, std::string repeat, int send_buffer)
      : port_(port),
        clients_(connections),
        head_(std::move(head)),
        repeat_(std::move(repeat)),
        send_buffer_(send_buffer) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (auto& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

 private:
  void connect(FloodClient& c) {
    if (c.fd >= 0) ::close(c.fd);
    c = FloodClient{};
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (send_buffer_ > 0) ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_, sizeof send_buffer_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c.fd);
      c.fd = -1;
    }
  }

  // Sends what the socket takes now; false when the server closed it.
  bool push(FloodClient& c) {
    for (int round = 0; round < 4; ++round) {
      const std::string& piece = c.head_done ? repeat_ : head_;
      const ssize_t n =
          ::send(c.fd, piece.data() + c.sent_of_piece, piece.size() - c.sent_of_piece, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.sent_of_piece += static_cast<size_t>(n);
      if (c.sent_of_piece == piece.size()) {
        c.sent_of_piece = 0;
        c.head_done = true;
      }
    }
    return true;
  }

  void run() {
    while (!stop_) {
      for (auto& c : clients_) {
        if (stop_) break;
        if (c.fd < 0 || !push(c)) connect(c);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  int port_;
  std::vector<FloodClient> clients_;
  std::string head_, repeat_;
  int send_buffer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void run_flood(benchmark::State& state, size_t connections, const std::string& head, const std::string& repeat,
               int send_buffer = 0) {
  raise_descriptor_limit();
  for (auto _ : state) {
    bench::BenchWelcomeServer welcome("corvane-flood-bench");
    auto client = HttpClient::build(10s);
    const std::string poll_url = welcome.base + "/api/state?t=" + welcome.token;
    (void)client->get(poll_url);  // the server's first answers are made before the baseline
    std::this_thread::sleep_for(200ms);
    const double before = resident_mib();
    const double pressure_before = tcp_pressure_ms();
    double peak = before;
    std::vector<double> polls;
    int failed = 0;
    {
      auto fill = [&](std::string text) {
        const std::string host = "127.0.0.1:" + std::to_string(welcome.port());
        for (size_t at; (at = text.find("{host}")) != std::string::npos;) text.replace(at, 6, host);
        return text;
      };
      Flood flood(welcome.port(), connections, fill(head), fill(repeat), send_buffer);
      const auto until = Steady::now() + kFloodTime;
      while (Steady::now() < until) {
        const auto asked = Steady::now();
        auto reply = client->get(poll_url);
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - asked).count();
        if (!reply || reply->status != 200) {
          ++failed;
        } else {
          polls.push_back(ms);
        }
        peak = std::max(peak, resident_mib());
        std::this_thread::sleep_for(100ms);
      }
    }
    const double pressure = tcp_pressure_ms() - pressure_before;
    std::sort(polls.begin(), polls.end());
    state.counters["rss_growth_mib"] = peak - before;
    state.counters["poll_median_ms"] = polls.empty() ? 0 : polls[polls.size() / 2];
    state.counters["poll_max_ms"] = polls.empty() ? 0 : polls.back();
    state.counters["polls"] = static_cast<double>(polls.size());
    state.counters["poll_failed"] = failed;
    state.counters["tcp_pressure_ms"] = pressure;
  }
}

// The arguments: how many connections flood, and their send buffers in KiB
// (0: the system's). Grown by the system to 4 MiB each, the send buffers of
// 400 connections can push the kernel's TCP into memory pressure, where it
// drops packets of any connection and sends them again after 200 ms or
// more; with 128 KiB each they stay clear of it.
void BM_WelcomePipelinedAnswersNeverRead(benchmark::State& state) {
  std::string requests;
  for (int i = 0; i < 64; ++i) requests += "GET /api/state HTTP/1.1\r\nHost: {host}\r\n\r\n";
  run_flood(state, static_cast<size_t>(state.range(0)), "", requests, static_cast<int>(state.range(1)) * 1024);
}
BENCHMARK(BM_WelcomePipelinedAnswersNeverRead)
    ->Args({8, 0})
    ->Args({400, 0})
    ->Args({400, 128})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Requests just under the header limit, pipelined and never read.
void BM_WelcomeLargeHeaderBlocks(benchmark::State& state) {
  const std::string request =
      "GET /api/state HTTP/1.1\r\nHost: {host}\r\nX-Padding: " + std::string(15 * 1024, 'p') + "\r\n\r\n";
  run_flood(state, 20, "", request);
}
BENCHMARK(BM_WelcomeLargeHeaderBlocks)->Iterations(1)->Unit(benchmark::kSecond);

// Half the connections send chunks whose extensions never end, half an
// endless trailer after the last chunk.
void BM_WelcomeChunkExtensionsAndTrailers(benchmark::State& state) {
  const std::string head = "POST /api/enroll HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string extension = "1;" + std::string(4000, 'e') + "=v\r\nx\r\n";
  const std::string trailer = "X-Trailer: " + std::string(4000, 't') + "\r\n";
  if (state.range(0) == 0) {
    run_flood(state, 500, head, extension);
  } else {
    run_flood(state, 500, head + "0\r\n", trailer);
  }
}
BENCHMARK(BM_WelcomeChunkExtensionsAndTrailers)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
