#include "identity/loopback_server.h"

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace corvane {

class LoopbackServer::Exchange {
 public:
  explicit Exchange(LoopbackRequest r) : request(std::move(r)) {}
  ~Exchange() { answer(LoopbackReply{503, "unavailable"}); }
  void answer(LoopbackReply reply) {
    if (answered_) return;
    answered_ = true;
    promise_.set_value(std::move(reply));
  }
  std::future<LoopbackReply> future() { return promise_.get_future(); }

  LoopbackRequest request;

 private:
  bool answered_ = false;
  std::promise<LoopbackReply> promise_;
};

struct LoopbackServer::Impl {
  httplib::Server http;
  std::thread listener;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ExchangePtr> queue;
  bool closed = false;
  bool listening_ended = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    LoopbackRequest r{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
    auto exchange = std::make_shared<Exchange>(std::move(r));
    auto answer = exchange->future();
    {
      std::lock_guard lock(mu);
      if (closed) {
        res.status = 503;
        return;
      }
      queue.push_back(std::move(exchange));
    }
    cv.notify_all();
    LoopbackReply reply = answer.get();
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl, uint16_t port) : impl_(std::move(impl)), port_(port) {}

LoopbackServer::~LoopbackServer() { close(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind_loopback() {
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res); };
  impl->http.Get(".*", handler);
  impl->http.Post(".*", handler);
  impl->http.Put(".*", handler);
  impl->http.Patch(".*", handler);
  impl->http.Delete(".*", handler);
  impl->http.Options(".*", handler);
  impl->http.set_payload_max_length(1 << 20);
  impl->http.set_keep_alive_timeout(1);
  impl->http.set_tcp_nodelay(true);  // else delayed ACKs hold each reply ~40 ms
  errno = 0;
  const int port = impl->http.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    const int err = errno;
    return Error(err ? std::string("cannot listen on 127.0.0.1: ") + std::strerror(err)
                     : std::string("cannot listen on 127.0.0.1"));
  }
  impl->listener = std::thread([self] {
    self->http.listen_after_bind();
    {
      std::lock_guard lock(self->mu);
      self->listening_ended = true;
    }
    self->cv.notify_all();
  });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl), static_cast<uint16_t>(port)));
}

Result<std::optional<LoopbackServer::ExchangePtr>> LoopbackServer::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, wait, [&] { return !impl_->queue.empty() || impl_->listening_ended; });
  if (!impl_->queue.empty()) {
    ExchangePtr next = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    return std::optional<ExchangePtr>(std::move(next));
  }
  if (impl_->listening_ended) return Error("the server stopped accepting connections");
  return std::optional<ExchangePtr>();
}

const LoopbackRequest& LoopbackServer::request(const ExchangePtr& exchange) { return exchange->request; }

void LoopbackServer::respond(const ExchangePtr& exchange, LoopbackReply reply) { exchange->answer(std::move(reply)); }

void LoopbackServer::close() {
  if (!impl_) return;
  std::deque<ExchangePtr> left;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    left.swap(impl_->queue);
  }
  left.clear();  // each answers 503
  // stop() does nothing until the listener runs; repeat until it has ended.
  for (;;) {
    impl_->http.stop();
    std::unique_lock lock(impl_->mu);
    if (impl_->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return impl_->listening_ended; })) break;
  }
  if (impl_->listener.joinable()) impl_->listener.join();
  impl_.reset();
}

}  // namespace corvane
