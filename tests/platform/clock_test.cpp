#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(SystemClock, ReadsTheSystemClocks) {
  Clock& clock = system_clock();
  EXPECT_EQ(&clock, &system_clock());

  const auto before = time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  const UtcTime a = clock.now_utc();
  const UtcTime b = utc_now();
  const auto after = time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  EXPECT_LE(before, a);
  EXPECT_LE(a, b);
  EXPECT_LE(b, after);

  const auto m0 = clock.now_monotonic();
  clock.sleep_for(20ms);
  const auto m1 = clock.now_monotonic();
  EXPECT_GE(m1 - m0, 20ms);
}

TEST(SystemClock, SharedAcrossThreads) {
  Clock* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &system_clock(); });
  for (auto& t : threads) t.join();
  for (Clock* s : seen) EXPECT_EQ(s, &system_clock());
}

}  // namespace
}  // namespace corvane
