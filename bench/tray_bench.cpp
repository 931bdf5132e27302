// The tray's D-Bus face under load from another client of the session bus:
// how long the main loop stalls while it answers a GetLayout with 200,000
// property names and a GetGroupProperties with 1,000,000 ids; what a flood
// of 10,000 clicks a second does to the agent's resident memory and to the
// pages it opens; and how soon a label change reaches a host that shows the
// menu.
#include "../tests/agent/temp_home.h"
#include "../tests/platform/bus_peers.h"
#include "platform/freedesktop/desktop_tray.h"
#include "quiet_agent.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

Menu bench_menu() {
  auto item = [](std::string id, std::string text) { return MenuItem{MenuItem::Kind::item, id, text, true, {}}; };
  return {item("1", "Corvane — 3 event(s) today"), MenuItem{MenuItem::Kind::separator, "", "", true, {}},
          MenuItem{MenuItem::Kind::submenu,
                   "2",
                   "Issue receipt for…",
                   true,
                   {item("3", "Brief.docx"), item("4", "Whole day (3 events)")}},
          item("5", "Quit Corvane")};
}

// A tray in this process with its loop on a thread, waking every 10 ms; the
// longest time between two wake-ups is the loop's worst stall.
class LoopedTray {
 public:
  explicit LoopedTray(const std::string& address) : session_(address), tray_(session_, -1, null_fd()) {
    TrayIcon icon{std::vector<uint8_t>(16, 0), 2, 2};
    (void)tray_.create_tray(icon, "bench", bench_menu());
    thread_ = std::thread([this] {
      tray_.run([this](LoopControl& control) {
        const auto now = steady_clock::now();
        if (last_ != steady_clock::time_point{}) {
          const double gap = duration<double, std::milli>(now - last_).count();
          if (gap > worst_ms_) worst_ms_ = gap;
        }
        last_ = now;
        panel_ = tray_.shown() == DesktopTray::Shown::panel;
        control.wait_until(now + 10ms);
        if (stop_) control.exit();
      });
    });
  }
  ~LoopedTray() {
    stop_ = true;
    thread_.join();
  }
  void reset_worst() { worst_ms_ = 0; }
  double worst_ms() const { return worst_ms_; }
  bool in_panel() const { return panel_; }

 private:
  static int null_fd() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }
  SessionBus session_;
  DesktopTray tray_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> panel_{false};
  std::atomic<double> worst_ms_{0};
  steady_clock::time_point last_{};
};

std::string own_service() { return fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid()); }

bool wait_panel(const LoopedTray& tray) {
  for (int i = 0; i < 500 && !tray.in_panel(); ++i) std::this_thread::sleep_for(10ms);
  return tray.in_panel();
}

// A tray registered with a watcher on a private bus, and a client of that
// bus.
struct TrayOnBus {
  testing::PrivateBus bus;
  testing::FakeWatcher watcher{bus.address()};
  LoopedTray tray{bus.address()};
  sd_bus* client = testing::connect_bus(bus.address());
  ~TrayOnBus() { sd_bus_flush_close_unref(client); }

  // Sends m and waits for its answer: the call's time, whether it was
  // answered and the loop's longest stall meanwhile; the reply, if any.
  sd_bus_message* measure(benchmark::State& state, sd_bus_message* m) {
    tray.reset_worst();
    const auto t0 = steady_clock::now();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(client, m, 600'000'000, &error, &reply);
    state.SetIterationTime(duration<double>(steady_clock::now() - t0).count());
    std::this_thread::sleep_for(30ms);  // the loop's next wake-up closes the gap
    state.counters["answered"] = r >= 0;
    state.counters["loop_stall_ms"] = tray.worst_ms();
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    return reply;
  }
};

void BM_GetLayoutWith200kNames(benchmark::State& state) {
  TrayOnBus t;
  if (!wait_panel(t.tray)) return state.SkipWithError("the item never registered");
  for (auto _ : state) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(t.client, &m, own_service().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                   "GetLayout");
    sd_bus_message_append(m, "ii", 0, -1);
    sd_bus_message_open_container(m, 'a', "s");
    for (int i = 0; i < 200000; ++i) sd_bus_message_append_basic(m, 's', "label");
    sd_bus_message_close_container(m);
    sd_bus_message_unref(t.measure(state, m));
  }
}
BENCHMARK(BM_GetLayoutWith200kNames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GetGroupPropertiesWith1MIds(benchmark::State& state) {
  TrayOnBus t;
  if (!wait_panel(t.tray)) return state.SkipWithError("the item never registered");
  auto layout = testing::get_layout(t.client, own_service());
  if (!layout) return state.SkipWithError("no layout");
  std::vector<int32_t> ids(1000000, layout->second.children[0].id);
  for (auto _ : state) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(t.client, &m, own_service().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                   "GetGroupProperties");
    sd_bus_message_append_array(m, 'i', ids.data(), ids.size() * sizeof(int32_t));
    sd_bus_message_append(m, "as", 0);
    sd_bus_message* reply = t.measure(state, m);
    size_t entries = 0;
    if (reply && sd_bus_message_enter_container(reply, 'a', "(ia{sv})") > 0) {
      while (sd_bus_message_skip(reply, "(ia{sv})") > 0) ++entries;
    }
    sd_bus_message_unref(reply);
    state.counters["entries_in_reply"] = static_cast<double>(entries);
    std::this_thread::sleep_for(500ms);
    state.counters["still_in_panel"] = t.tray.in_panel();
  }
}
BENCHMARK(BM_GetGroupPropertiesWith1MIds)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// corvane-agent on the bus at address, with a home of its own and a PATH
// whose xdg-open only counts its starts (one line each in `opened`).
struct BenchAgent {
  testing::TempHome home;
  fs::path opened;
  pid_t pid = 0;

  explicit BenchAgent(const std::string& address) {
    fs::create_directories(home.path() / "Documents");
    fs::create_directories(home.path() / "Desktop");
    testing::spit(home.data_dir() / ".onboarded", "1");
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    opened = home.path() / "opened";
    testing::spit(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("DISPLAY=") || v.starts_with("PATH=")) continue;
      env.emplace_back(v);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = quiet::spawn_agent(quiet::built_agent(), envp, -1);
  }
  ~BenchAgent() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string service() const { return fmt::format("org.kde.StatusNotifierItem-{}-1", pid); }
  size_t opens() const {
    std::ifstream in(opened);
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
};

int32_t wait_item(sd_bus* client, const std::string& service, const std::string& label) {
  for (int i = 0; i < 500; ++i) {
    if (auto layout = testing::get_layout(client, service)) {
      if (const auto* item = testing::find_label(layout->second, label)) return item->id;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// 10,000 clicks a second on "Open verify page" for 10 s, sent without
// waiting for the answers (any client on the bus may); resident memory
// before, at the end and 5 s later, and how many pages were opened during
// the flood and in the 5 s after it.
void BM_ClickFlood10kPerSecond(benchmark::State& state) {
  testing::PrivateBus bus;
  testing::FakeWatcher watcher(bus.address());
  sd_bus* client = testing::connect_bus(bus.address());
  for (auto _ : state) {
    BenchAgent agent(bus.address());
    if (agent.pid <= 0) return state.SkipWithError("spawn");
    const int32_t verify = wait_item(client, agent.service(), "Open verify page");
    if (verify < 0) return state.SkipWithError("no menu in the panel");
    std::this_thread::sleep_for(1s);
    const double before = quiet::resident_mib(agent.pid);
    const auto start = steady_clock::now();
    int sent = 0;
    for (int slice = 0; slice < 1000; ++slice) {  // 10 ms slices of 100 clicks
      for (int i = 0; i < 100; ++i, ++sent) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(client, &m, agent.service().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                       "Event");
        sd_bus_message_append(m, "isvu", verify, "clicked", "i", 0, 0u);
        sd_bus_message_set_expect_reply(m, 0);
        sd_bus_send(client, m, nullptr);
        sd_bus_message_unref(m);
      }
      sd_bus_flush(client);
      while (sd_bus_process(client, nullptr) > 0) {
      }
      std::this_thread::sleep_until(start + (slice + 1) * 10ms);
    }
    const double at_end = quiet::resident_mib(agent.pid);
    const size_t opened_in_flood = agent.opens();
    std::this_thread::sleep_for(5s);
    state.counters["clicks_sent"] = sent;
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_growth_at_end_MiB"] = at_end - before;
    state.counters["rss_growth_5s_later_MiB"] = quiet::resident_mib(agent.pid) - before;
    state.counters["pages_opened_in_flood"] = static_cast<double>(opened_in_flood);
    state.counters["pages_opened_in_5s_after"] = static_cast<double>(agent.opens() - opened_in_flood);
  }
  sd_bus_flush_close_unref(client);
}
BENCHMARK(BM_ClickFlood10kPerSecond)->Unit(benchmark::kSecond)->Iterations(1);

struct MenuSignals {
  std::atomic<int> layout_updated{0}, properties_updated{0};
};

// A file saved into ~/Documents while a host shows the menu: the time from
// the save until the host's copy of the menu carries the new day line,
// through ItemsPropertiesUpdated (the labels come with the signal) or, when
// only LayoutUpdated comes, a GetLayout after it.
void BM_LabelChangeToOpenMenu(benchmark::State& state) {
  testing::PrivateBus bus;
  testing::FakeWatcher watcher(bus.address());
  sd_bus* client = testing::connect_bus(bus.address());
  BenchAgent agent(bus.address());
  if (agent.pid <= 0) return state.SkipWithError("spawn");
  if (wait_item(client, agent.service(), "Quit Corvane") < 0) return state.SkipWithError("no menu in the panel");
  MenuSignals signals;
  sd_bus_slot *layout_slot = nullptr, *props_slot = nullptr;
  sd_bus_match_signal(
      client, &layout_slot, agent.service().c_str(), "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated",
      [](sd_bus_message*, void* u, sd_bus_error*) {
        ++static_cast<MenuSignals*>(u)->layout_updated;
        return 0;
      },
      &signals);
  sd_bus_match_signal(
      client, &props_slot, agent.service().c_str(), "/MenuBar", "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
      [](sd_bus_message*, void* u, sd_bus_error*) {
        ++static_cast<MenuSignals*>(u)->properties_updated;
        return 0;
      },
      &signals);
  int saves = 0;
  double worst = 0;
  for (auto _ : state) {
    const std::string want = fmt::format("Corvane — {} event(s) today", saves + 1);
    const int layouts = signals.layout_updated, props = signals.properties_updated;
    const auto t0 = steady_clock::now();
    testing::spit(agent.home.path() / "Documents" / fmt::format("note-{}.txt", saves), std::to_string(saves));
    ++saves;
    bool shown = false;
    while (!shown && steady_clock::now() - t0 < 5s) {
      sd_bus_process(client, nullptr);
      sd_bus_wait(client, 1000);
      if (signals.layout_updated != layouts || signals.properties_updated != props) {
        auto layout = testing::get_layout(client, agent.service());
        shown = layout && testing::find_label(layout->second, want);
      }
    }
    const double took = duration<double>(steady_clock::now() - t0).count();
    worst = std::max(worst, took);
    state.SetIterationTime(took);
    if (!shown) state.SkipWithError("the new label never reached the host");
    std::this_thread::sleep_for(300ms);  // a second notice of the same save may follow
  }
  state.counters["worst_ms"] = worst * 1e3;
  state.counters["layout_updated_signals"] = signals.layout_updated.load();
  state.counters["properties_updated_signals"] = signals.properties_updated.load();
  sd_bus_slot_unref(layout_slot);
  sd_bus_slot_unref(props_slot);
  sd_bus_flush_close_unref(client);
}
BENCHMARK(BM_LabelChangeToOpenMenu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
