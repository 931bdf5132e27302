// The main loop at rest: the cost of an idle handle_loop_tick, and the CPU
// time and resident memory of an idle corvane-agent process over a minute
// (CORVANE_BENCH_IDLE_SECS shortens it), and of one busy with 100 saves a
// second, with what the libraries that only a display, a browser's tab or
// a receipt needs keep resident. The main loop under a burst: 20,000 new
// files written into a watched ~/Documents at once.
#include "../tests/agent/temp_home.h"
#include "../tests/agent/test_agent_state.h"
#include "../tests/fakes/fake_desktop.h"
#include "../tests/platform/bus_peers.h"
#include "agent/file_capture.h"
#include "agent/loop_tick.h"
#include "platform/console/console_tray.h"
#include "platform/freedesktop/autostart_login_item.h"
#include "platform/linux/inotify_watcher.h"
#include "platform/standin/standins.h"
#include "platform/x11/x11_paste_capture_help.h"
#include "quiet_agent.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;

const PasteCaptureReason kNoDisplay{"no X11 session", "DISPLAY is unset", "start Corvane in an X11 session"};

void BM_IdleLoopTick(benchmark::State& bench) {
  testing::TempHome home;
  EmptyPasteboard pasteboard;
  NoPasteAccess paste_access;
  UnavailableKeyTap key_tap;
  NoFrontmost frontmost;
  testing::FakeTray tray;
  struct NoLauncher : Launcher {
    Status open(std::string_view) override { return ok_status(); }
  } launcher;
  testing::FakeNotifier notifier;
  AutostartLoginItem login_item;
  x11::X11PasteCaptureHelp help("", kNoDisplay, notifier);
  SessionEnd session_end;
  Platform platform{pasteboard, paste_access,   key_tap,
                    frontmost,  launcher,       tray,
                    nullptr,    system_clock(), [] { return std::optional<fs::path>(); },
                    notifier,   login_item,     help,
                    session_end};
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

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 20,000 small files written into ~/Documents as fast as one thread can (an
// archive unpacked), watched by the real inotify watcher, while the main
// loop runs as the event loop runs it: each tick when the deadline it asked
// for is reached. Measured until every file is recorded: how late the
// latest tick came after its deadline, the main thread's CPU and wall time
// in the ticks, and whether a coverage gap was recorded.
void BM_BurstOfNewFiles(benchmark::State& bench) {
  constexpr int kFiles = 20000;
  for (auto _ : bench) {
    testing::TempHome home;
    fs::create_directories(home.path() / "Documents");
    fs::create_directories(home.path() / "Desktop");
    EmptyPasteboard pasteboard;
    NoPasteAccess paste_access;
    UnavailableKeyTap key_tap;
    NoFrontmost frontmost;
    testing::FakeNotifier notifier;
    AutostartLoginItem login_item;
    ConsoleTray tray(-1, ::open("/dev/null", O_WRONLY | O_CLOEXEC));  // menus rendered and written, as in use
    struct NoLauncher : Launcher {
      Status open(std::string_view) override { return ok_status(); }
    } launcher;
    x11::X11PasteCaptureHelp help("", kNoDisplay, notifier);
    SessionEnd session_end;
    Platform platform{pasteboard,
                      paste_access,
                      key_tap,
                      frontmost,
                      launcher,
                      tray,
                      make_inotify_watcher,
                      system_clock(),
                      [] { return std::optional<fs::path>(); },
                      notifier,
                      login_item,
                      help,
                      session_end};
    auto made = testing::make_agent_state(tray, system_clock(), utc_now(), home.path() / "Desktop");
    if (!made) return bench.SkipWithError("could not set up the data folder");
    AgentState& state = made->state;
    auto watcher = start_file_watcher(watch_dirs(), std::move(made->file_save_tx), make_inotify_watcher);
    if (!watcher) return bench.SkipWithError("could not watch");

    // One diagnostic line per file: to /dev/null, as a terminal would take them.
    const int saved_err = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);

    std::atomic<bool> written{false};
    const auto started = std::chrono::steady_clock::now();
    std::thread writer([&] {
      const fs::path docs = home.path() / "Documents";
      std::string content(600, 'x');
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = fmt::format("{}/file-{:05}.txt", docs.native(), i);
        std::memcpy(content.data(), path.data() + path.size() - 14, 14);  // each file its own content
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        (void)!::write(fd, content.data(), content.size());
        ::close(fd);
      }
      written = true;
    });

    LoopControl control;
    control.wait_until(std::chrono::steady_clock::now());
    double cpu = 0, busy = 0, worst_late = 0, longest_tick = 0;
    int ticks = 0;
    auto drained_at = started;
    const auto give_up = started + std::chrono::seconds(120);
    while (state.file_snapshot.size() < static_cast<size_t>(kFiles) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_until(control.deadline());
      const auto woke = std::chrono::steady_clock::now();
      worst_late = std::max(worst_late, std::chrono::duration<double>(woke - control.deadline()).count());
      const double cpu_before = thread_cpu_seconds();
      handle_loop_tick(state, platform, control);
      cpu += thread_cpu_seconds() - cpu_before;
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - woke).count();
      busy += took;
      longest_tick = std::max(longest_tick, took);
      ++ticks;
      drained_at = std::chrono::steady_clock::now();
    }
    writer.join();
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_err);

    size_t recorded = 0, gaps = 0;
    for (const auto& e : state.day_session.events) {
      recorded += std::holds_alternative<FileSave>(e.kind);
      gaps += std::holds_alternative<CoverageGap>(e.kind);
    }
    bench.counters["saves_recorded"] = static_cast<double>(recorded);
    bench.counters["distinct_files"] = static_cast<double>(state.file_snapshot.size());
    bench.counters["coverage_gaps"] = static_cast<double>(gaps);
    bench.counters["ticks"] = ticks;
    bench.counters["worst_tick_lateness_ms"] = worst_late * 1e3;
    bench.counters["longest_tick_ms"] = longest_tick * 1e3;
    bench.counters["main_thread_cpu_s"] = cpu;
    bench.counters["main_thread_in_ticks_s"] = busy;
    bench.counters["drain_s"] = std::chrono::duration<double>(drained_at - started).count();
    if (state.file_snapshot.size() < static_cast<size_t>(kFiles))
      bench.SkipWithError("not every file was recorded in time");
  }
}
BENCHMARK(BM_BurstOfNewFiles)->Iterations(1)->Unit(benchmark::kSecond);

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

// Resident KiB of the libraries whose file names start with one of the
// prefixes, from the process's memory map.
double libraries_resident_kib(pid_t pid, std::initializer_list<std::string_view> prefixes) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool counted = false;
  double kib = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      if (counted) kib += std::stod(line.substr(4));
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      const size_t slash = line.rfind('/');
      const std::string_view name =
          slash == std::string::npos ? std::string_view() : std::string_view(line).substr(slash + 1);
      counted = std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
    }
  }
  return kib;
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

// A corvane-agent for CORVANE_BENCH_IDLE_SECS (default 60), idle or taking
// saves_per_second saves of small documents (40 names written over and over,
// each save its own content): its CPU, resident memory and main-thread
// wake-ups. bus_address empty: no session bus, the console tray.
void measure_agent(benchmark::State& bench, const std::string& bus_address, int saves_per_second = 0) {
  const fs::path agent = quiet::built_agent();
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
    const pid_t pid = quiet::spawn_agent(agent, envp, in[0]);
    if (pid <= 0) return bench.SkipWithError("spawn");
    ::close(in[0]);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past start-up
    std::atomic<bool> stop{false};
    std::thread saver;
    if (saves_per_second > 0) {
      saver = std::thread([&] {
        const auto spacing = std::chrono::microseconds(1000000 / saves_per_second);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; !stop; ++i) {
          testing::spit(home.path() / "Documents" / fmt::format("note-{}.txt", i % 40), std::to_string(i));
          next += spacing;
          std::this_thread::sleep_until(next);
        }
      });
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the stream under way
    }
    const double cpu_before = cpu_seconds(pid);
    const long wakeups_before = main_thread_wakeups(pid);
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    const double cpu = cpu_seconds(pid) - cpu_before;
    stop = true;
    if (saver.joinable()) saver.join();
    bench.counters["cpu_percent_of_one_core"] = 100.0 * cpu / secs;
    bench.counters["resident_MiB"] = quiet::resident_mib(pid);
    // What only a display, a browser's tab or a receipt needs.
    bench.counters["x11_libs_KiB"] = libraries_resident_kib(pid, {"libX", "libxcb"});
    bench.counters["glib_atspi_dbus_libs_KiB"] =
        libraries_resident_kib(pid, {"libglib-", "libgobject-", "libatspi", "libdbus-", "libpcre2", "libffi"});
    bench.counters["pdf_qr_libs_KiB"] = libraries_resident_kib(pid, {"libhpdf", "libpng", "libz.", "libqrcodegen"});
    bench.counters["main_wakeups_per_s"] = static_cast<double>(main_thread_wakeups(pid) - wakeups_before) / secs;
    bench.counters["idle_seconds"] = secs;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(in[1]);
  }
}

void BM_IdleAgentProcess(benchmark::State& bench) { measure_agent(bench, ""); }
BENCHMARK(BM_IdleAgentProcess)->Iterations(1)->Unit(benchmark::kSecond);

// The agent's CPU (all its threads: hashing, recording, the syncs) while it
// records 100 saves a second.
void BM_BusyAgentProcess(benchmark::State& bench) { measure_agent(bench, "", 100); }
BENCHMARK(BM_BusyAgentProcess)->Iterations(1)->Unit(benchmark::kSecond);

// The same with its tray item registered with a tray host on a private
// session bus.
void BM_IdleAgentProcessInThePanel(benchmark::State& bench) {
  testing::PrivateBus bus;
  testing::FakeWatcher watcher(bus.address());
  measure_agent(bench, bus.address());
  if (watcher.registrations().empty()) bench.SkipWithError("the item never registered");
}
BENCHMARK(BM_IdleAgentProcessInThePanel)->Iterations(1)->Unit(benchmark::kSecond);

// From a click on "Quit Corvane" in the panel's menu to the agent's exit:
// the click must take effect within one 250 ms tick.
void BM_PanelClickToEffect(benchmark::State& bench) {
  testing::PrivateBus bus;
  testing::FakeWatcher watcher(bus.address());
  sd_bus* client = testing::connect_bus(bus.address());
  const fs::path agent = quiet::built_agent();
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
    const pid_t pid = quiet::spawn_agent(agent, envp, -1);
    if (pid <= 0) return bench.SkipWithError("spawn");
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
