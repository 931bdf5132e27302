// The main loop while a whole-day receipt is made: the click's tick and
// every tick after it, each run when the deadline the loop asked for comes,
// until the receipt is opened. longest_tick_ms is the longest the loop was
// held at once (the heartbeat, copies and clicks wait that long); issue_s
// the time from the click to the opened receipt.
#include "../tests/agent/temp_home.h"
#include "../tests/agent/test_agent_state.h"
#include "../tests/fakes/fake_platform.h"
#include "agent/loop_tick.h"
#include "agent/menu_actions.h"
#include "bench_day.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void BM_LoopWhileIssuing(benchmark::State& bench) {
  testing::TempHome home;
  fs::create_directories(home.path() / "Desktop");
  testing::FakePlatform fakes{system_clock()};
  testing::FakeLauncher& launcher = fakes.launcher;
  Platform& platform = fakes.platform;
  auto made = testing::make_agent_state(fakes.tray, system_clock(), utc_now(), home.path() / "Desktop");
  if (!made) return bench.SkipWithError("could not set up the data folder");
  AgentState& state = made->state;
  state.identity = bench::bench_identity(state.signing_key);
  state.day_session.events = bench::make_day(static_cast<size_t>(bench.range(0)));

  // The receipt lines go to /dev/null.
  const int saved_err = ::dup(STDERR_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDERR_FILENO);
  ::close(null_fd);

  double longest = 0, issue_s = 0;
  size_t ticks = 0;
  for (auto _ : bench) {
    launcher.opened.clear();
    LoopControl control;
    const auto clicked = Clock::now();
    run_menu_action(MenuAction(MenuAction::Kind::IssueWholeDay), state, platform, control);
    longest = ms_since(clicked);
    control.wait_until(Clock::now() + kWakeInterval);
    for (ticks = 1; launcher.opened.empty(); ++ticks) {
      std::this_thread::sleep_until(control.deadline());
      const auto t = Clock::now();
      handle_loop_tick(state, platform, control);
      longest = std::max(longest, ms_since(t));
    }
    issue_s = ms_since(clicked) / 1000;
    bench.SetIterationTime(issue_s);
    for (const auto& path : launcher.opened) fs::remove(path);
  }
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_err);
  bench.counters["longest_tick_ms"] = longest;
  bench.counters["ticks"] = static_cast<double>(ticks);
  bench.counters["issue_s"] = issue_s;
}
BENCHMARK(BM_LoopWhileIssuing)
    ->ArgName("events")
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
