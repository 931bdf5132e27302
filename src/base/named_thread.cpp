/*
 * Starts named threads and returns a refused start as an error value. A process-wide list of
 * refused shown names, guarded by one mutex, lets a test make starts fail.
 */
#include "base/named_thread.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace corvane {

namespace {

struct Refused {
  std::mutex mu;
  std::vector<std::string> names;  // shown names, one entry per live RefuseThreadStarts
};

Refused& refused() {
  // Never deleted, so the list still exists for a thread started during static destruction.
  static auto* r = new Refused;  // threads may still start while statics go
  return *r;
}

bool is_refused(const ThreadName& name) {
  Refused& r = refused();
  std::lock_guard lock(r.mu);
  // Matches by shown name, so two names cut to the same 15 bytes are refused together.
  return std::find(r.names.begin(), r.names.end(), name.shown()) != r.names.end();
}

}  // namespace

Result<std::thread> spawn_thread(ThreadName name, std::function<void()> body) {
  if (is_refused(name)) return os_error(EAGAIN);
  // std::thread's constructor throws std::system_error when no thread can be started; its error
  // code becomes the returned error.
  try {
    return std::thread([name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name.shown());
      body();
    });
  } catch (const std::system_error& e) {
    return os_error(e.code().value());
  }
}

Status spawn_detached_thread(ThreadName name, std::function<void()> body) {
  auto thread = spawn_thread(name, std::move(body));
  if (!thread) return std::move(thread).error();
  thread->detach();
  return ok_status();
}

RefuseThreadStarts::RefuseThreadStarts(ThreadName name) : name_(name) {
  Refused& r = refused();
  std::lock_guard lock(r.mu);
  r.names.emplace_back(name_.shown());
}

RefuseThreadStarts::~RefuseThreadStarts() {
  Refused& r = refused();
  std::lock_guard lock(r.mu);
  // Erases one entry only, so two guards for the same name keep starts refused until both are
  // gone.
  r.names.erase(std::find(r.names.begin(), r.names.end(), name_.shown()));
}

}  // namespace corvane
