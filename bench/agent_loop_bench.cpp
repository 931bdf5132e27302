// The main loop at rest: the cost of an idle handle_loop_tick, and the CPU
// time and resident memory of an idle corvane-agent process over a minute
// (CORVANE_BENCH_IDLE_SECS shortens it).
#include "../tests/agent/temp_home.h"
#include "../tests/agent/test_agent_state.h"
#include "../tests/fakes/fake_desktop.h"
#include "../tests/platform/bus_peers.h"
#include "agent/loop_tick.h"
#include "platform/standins.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;

void BM_IdleLoopTick(benchmark::State& bench) {
  testing::TempHome home;
  EmptyPasteboard pasteboard;
  UntrustedAccessibility accessibility;
  UnavailableKeyTap key_tap;
  testing::FakeOsascript osascript;
  testing::FakeTray tray;
  struct NoLauncher : Launcher {
    Status open(std::string_view) override { return ok_status(); }
  } launcher;
  OsascriptNotifier notifier{osascript};
  Platform platform{pasteboard, accessibility, key_tap, osascript, launcher, tray, nullptr, system_clock(),
                    [] { return std::optional<fs::path>(); }, notifier};
  // Paste capture on: the costlier idle path, the paste channel is polled too.
  auto made = testing::make_agent_state(tray, system_clock(), utc_now(), home.path());
  if (!made) {
    bench.SkipWithError("could not set up the data folder");
    return;
  }
  AgentState& state = made->state;
  LoopControl control;
  for (auto _ : bench) {
    handle_loop_tick(state, platform, control);
    benchmark::DoNotOptimize(control);
  }
  if (tray.menus_set != 0) bench.SkipWithError("an idle tick rebuilt the menu");
}
BENCHMARK(BM_IdleLoopTick);

// CPU time of all the process's threads, in seconds, from the scheduler's
// nanosecond accounting (the tick-based utime/stime is too coarse here).
double cpu_seconds(pid_t pid) {
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    in >> ns;
    total += ns / 1e9;
  }
  return total;
}

double resident_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Wake-ups of the main thread: its voluntary context switches.
long main_thread_wakeups(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// An idle corvane-agent for CORVANE_BENCH_IDLE_SECS (default 60): its CPU,
// resident memory and main-thread wake-ups. bus_address empty: no session
// bus, the console tray.
void measure_idle_agent(benchmark::State& bench, const std::string& bus_address) {
  const fs::path agent = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/corvane-agent";
  const char* secs_env = std::getenv("CORVANE_BENCH_IDLE_SECS");
  const int secs = secs_env ? std::atoi(secs_env) : 60;
  for (auto _ : bench) {
    testing::TempHome home;
    fs::create_directories(home.path() / "Documents");
    fs::create_directories(home.path() / "Desktop");
    // The steady state: onboarding finished, so no onboarding server runs.
    testing::spit(home.data_dir() / ".onboarded", "1");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !v.starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(v);
    }
    if (!bus_address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    if (::pipe(in) != 0) return bench.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string arg0 = agent.string();
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, agent.c_str(), &fa, nullptr, argv, envp.data()) != 0) return bench.SkipWithError("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past start-up
    const double cpu_before = cpu_seconds(pid);
    const long wakeups_before = main_thread_wakeups(pid);
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    const double cpu = cpu_seconds(pid) - cpu_before;
    bench.counters["cpu_percent_of_one_core"] = 100.0 * cpu / secs;
    bench.counters["resident_MiB"] = resident_mib(pid);
    bench.counters["main_wakeups_per_s"] = static_cast<double>(main_thread_wakeups(pid) - wakeups_before) / secs;
    bench.counters["idle_seconds"] = secs;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(in[1]);
  }
}

void BM_IdleAgentProcess(benchmark::State& bench) { measure_idle_agent(bench, ""); }
BENCHMARK(BM_IdleAgentProcess)->Iterations(1)->Unit(benchmark::kSecond);

// The same with its tray item registered with a tray host on a private
// session bus.
void BM_IdleAgentProcessInThePanel(benchmark::State& bench) {
  testing::PrivateBus bus;
  testing::FakeWatcher watcher(bus.address());
  measure_idle_agent(bench, bus.address());
  if (watcher.registrations().empty()) bench.SkipWithError("the item never registered");
}
BENCHMARK(BM_IdleAgentProcessInThePanel)->Iterations(1)->Unit(benchmark::kSecond);

// From a click on "Quit Corvane" in the panel's menu to the agent's exit:
// the click must take effect within one 250 ms tick.
void BM_PanelClickToEffect(benchmark::State& bench) {
  testing::PrivateBus bus;
  testing::FakeWatcher watcher(bus.address());
  sd_bus* client = testing::connect_bus(bus.address());
  const fs::path agent = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/corvane-agent";
  for (auto _ : bench) {
    bench.PauseTiming();
    testing::TempHome home;
    fs::create_directories(home.path() / "Documents");
    testing::spit(home.data_dir() / ".onboarded", "1");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string arg0 = agent.string();
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, agent.c_str(), &fa, nullptr, argv, envp.data()) != 0) return bench.SkipWithError("spawn");
    posix_spawn_file_actions_destroy(&fa);
    const std::string service = fmt::format("org.kde.StatusNotifierItem-{}-1", pid);
    int32_t quit = -1;
    for (int i = 0; i < 500 && quit < 0; ++i) {
      if (auto layout = testing::get_layout(client, service)) {
        if (const auto* item = testing::find_label(layout->second, "Quit Corvane")) quit = item->id;
      }
      if (quit < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // idle, mid-wait
    bench.ResumeTiming();
    testing::click(client, service, quit);
    ::waitpid(pid, nullptr, 0);
  }
  sd_bus_flush_close_unref(client);
}
BENCHMARK(BM_PanelClickToEffect)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
