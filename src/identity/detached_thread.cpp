/*
 * Runs a body on a detached POSIX thread under a name. The name and body travel in a heap Start
 * that the thread's entry function takes over and frees once the body returns.
 */
#include "identity/detached_thread.h"

#include <pthread.h>

#include <memory>

namespace corvane {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The name is cut to 15 bytes because Linux refuses longer thread names, and a refused name
  // would leave the thread unnamed.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

Status spawn_detached_thread(const std::string& name, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  pthread_t thread;
  if (int rc = pthread_create(&thread, nullptr, run, start.get()); rc != 0) return os_error(rc);
  start.release();  // owned by the thread now
  pthread_detach(thread);
  return ok_status();
}

}  // namespace corvane
