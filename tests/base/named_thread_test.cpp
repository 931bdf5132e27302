/*
 * Checks spawn_thread and spawn_detached_thread: the name a started thread sees for itself, the
 * error returned when a start is refused, and that RefuseThreadStarts refuses only its named
 * thread and only while it is in scope. Each thread reads its own name from inside its body, so
 * the name actually applied is what gets checked.
 */
#include "base/named_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The name Linux keeps for the calling thread.
std::string own_name() {
  // Linux thread names hold 15 bytes plus a terminator, so a zeroed 16-byte buffer always yields a
  // terminated string.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(NamedThread, RunsNamedWithTheFirstFifteenBytesOrTheNameGivenToShow) {
  struct Case {
    ThreadName name;
    const char* shown;
  };
  const Case cases[] = {
      {"corvane-renew", "corvane-renew"},
      {"corvane-file-watcher", "corvane-file-wa"},  // cut where Linux cuts
      {{"corvane-welcome-enroll", "corvane-relay"}, "corvane-relay"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.name.shown()), c.shown);
    std::string seen;
    auto thread = spawn_thread(c.name, [&seen] { seen = own_name(); });
    ASSERT_TRUE(thread.ok()) << thread.error().message;
    thread->join();
    EXPECT_EQ(seen, c.shown) << c.name.name();
  }

  std::atomic<bool> ran{false};
  ASSERT_TRUE(spawn_detached_thread("corvane-detach", [&ran] { ran = own_name() == "corvane-detach"; }).ok());
  // The detached thread cannot be joined, so this polls up to 400 × 5 ms, about two seconds, for
  // its flag.
  for (int i = 0; i < 400 && !ran; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran);
}

TEST(NamedThread, ARefusedStartIsTheSystemsErrorAndDropsTheBodyAtOnce) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    RefuseThreadStarts refuse("corvane-renew");
    auto thread = spawn_thread("corvane-renew", [held = std::move(held)] { ++*held; });
    ASSERT_FALSE(thread.ok());
    EXPECT_EQ(thread.error().message, "Resource temporarily unavailable");
    // The lambda holds the only shared_ptr, so an expired weak_ptr shows that the body was
    // destroyed inside the failed call.
    EXPECT_TRUE(watch.expired()) << "what the body held is let go before the call returns";

    auto detached = spawn_detached_thread("corvane-renew", [] {});
    ASSERT_FALSE(detached.ok());
    EXPECT_EQ(detached.error().message, "Resource temporarily unavailable");

    auto other = spawn_thread("corvane-welcome", [] {});  // only the named thread is refused
    ASSERT_TRUE(other.ok());
    other->join();
  }
  auto thread = spawn_thread("corvane-renew", [] {});
  ASSERT_TRUE(thread.ok()) << "a refusal lasts while it lives";
  thread->join();
}

}  // namespace
}  // namespace corvane
