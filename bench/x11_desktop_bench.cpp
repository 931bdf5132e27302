// The X11 adapters on a private X server: how soon a copy shows in the
// pasteboard's change count (the tick that records it comes at most 250 ms
// later), how long the copy step's frontmost query takes, how soon a
// Control+V typed with xdotool becomes a paste observation, and the
// pasteboard thread's CPU after a hostile owner churned the clipboard
// 1,000 times a second (CORVANE_CHURN_SECS, 60 by default).
//
// The idle agent on the X11 desktop, beside a peer, is measured by
// bench/idle_vs_peer.sh.
#include "agent/paste_observer.h"
#include "desktop/desktop_session.h"
#include "platform/x11/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono;
using testing::DesktopSession;

DesktopSession* desktop() {
  static DesktopSession* d = [] {
    std::string why;
    auto s = DesktopSession::start({true, true, false}, &why);
    if (s) s->use_in_this_process();
    return s.release();
  }();
  return d;
}

// Owns CLIPBOARD on a connection of its own and answers every request with
// a short UTF-8 text, as an application does.
class Owner {
 public:
  Owner() : d_(XOpenDisplay(nullptr)) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    thread_ = std::thread([this] { serve(); });
  }
  ~Owner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  void take() {
    std::lock_guard lock(mu_);
    ++takes_;
    XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
    XFlush(d_);
  }

 private:
  void serve() {
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False), targets = XInternAtom(d_, "TARGETS", False);
    while (!stop_) {
      std::unique_lock lock(mu_);
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type != SelectionRequest) continue;
        XSelectionRequestEvent& r = ev.xselectionrequest;
        XSelectionEvent reply{SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, r.property, r.time};
        if (r.target == targets) {
          Atom offered[] = {targets, utf8};
          XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(offered), 2);
        } else if (r.target == utf8) {
          // A new text each time: the same one again would be no copy.
          const std::string text = "copied text \xc3\xa9 " + std::to_string(takes_);
          XChangeProperty(d_, r.requestor, r.property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        } else {
          reply.property = None;
        }
        XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
      }
      lock.unlock();
      std::this_thread::sleep_for(200us);
    }
  }
  Display* d_;
  Window w_;
  Atom clipboard_;
  int takes_ = 0;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_CopyToChangeCount(benchmark::State& state) {
  if (!desktop()) return state.SkipWithError("no desktop");
  auto pasteboard = x11::X11Pasteboard::start();
  Owner owner;
  int64_t count = pasteboard->pasteboard_snapshot().change_count;
  for (auto _ : state) {
    const auto t0 = steady_clock::now();
    owner.take();
    while (pasteboard->pasteboard_snapshot().change_count == count) std::this_thread::yield();
    count = pasteboard->pasteboard_snapshot().change_count;
    state.SetIterationTime(duration<double>(steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_CopyToChangeCount)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_FrontmostQuery(benchmark::State& state) {
  if (!desktop()) return state.SkipWithError("no desktop");
  pid_t xterm = desktop()->spawn({"xterm", "-T", "Brief.docx — Editor"});
  x11::X11Frontmost frontmost;
  while (!frontmost.frontmost_application().identifier) std::this_thread::sleep_for(20ms);
  for (auto _ : state) benchmark::DoNotOptimize(frontmost.frontmost_application());
  desktop()->end(xterm);
}
BENCHMARK(BM_FrontmostQuery)->Unit(benchmark::kMicrosecond);

// The observer's own share once the key's raw event is in: the focused
// window's application title and window title read from X, the length.
void BM_PasteCallback(benchmark::State& state) {
  if (!desktop()) return state.SkipWithError("no desktop");
  pid_t xterm = desktop()->spawn({"xterm", "-T", "Brief.docx — Editor"});
  x11::X11PasteAccess paste_access;
  x11::X11KeyTap tap;
  auto pasteboard = x11::X11Pasteboard::start();
  while (!paste_access.read_focus().window_title) std::this_thread::sleep_for(20ms);
  auto [tx, rx] = make_channel<PasteObservation>();
  for (auto _ : state) {
    paste_tap_callback(KeyDown{true}, {tap, paste_access, *pasteboard, system_clock()}, tx);
    benchmark::DoNotOptimize(rx.try_recv());
  }
  desktop()->end(xterm);
}
BENCHMARK(BM_PasteCallback)->Unit(benchmark::kMicrosecond);

void BM_KeyToPasteObservation(benchmark::State& state) {
  if (!desktop()) return state.SkipWithError("no desktop");
  static x11::X11KeyTap tap;
  static x11::X11PasteAccess paste_access;
  static auto* pasteboard = x11::X11Pasteboard::start().release();
  auto channel = make_channel<PasteObservation>();
  auto& rx = channel.second;
  (void)spawn_paste_observer({tap, paste_access, *pasteboard, system_clock()}, std::move(channel.first));
  // Typed by xdotool through XTEST, as a user's keys arrive; the time
  // includes starting xdotool, so it is an upper bound.
  auto chord = [] {
    pid_t pid = desktop()->spawn({"xdotool", "key", "ctrl+v"});
    return pid;
  };
  // Until the observer listens.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100) return state.SkipWithError("the observer heard no key");
    pid_t pid = chord();
    std::this_thread::sleep_for(100ms);
    desktop()->end(pid);
    if (rx.try_recv()) break;
  }
  std::this_thread::sleep_for(100ms);
  while (rx.try_recv()) {
  }
  for (auto _ : state) {
    const auto t0 = steady_clock::now();
    pid_t pid = chord();
    std::optional<PasteObservation> o;
    while (!(o = rx.try_recv())) std::this_thread::yield();
    state.SetIterationTime(duration<double>(steady_clock::now() - t0).count());
    desktop()->end(pid);
  }
}
BENCHMARK(BM_KeyToPasteObservation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// CPU seconds the thread named name (as Linux keeps it) has used so far; -1
// when there is no such thread.
double thread_cpu_seconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return -1;
}

// An owner that takes the clipboard 1,000 times a second, answering every
// request with a new text (state.range(0) 1), or two windows of one client
// that answer nothing (0); then the churn stops. Reported: the pasteboard
// thread's CPU during the churn and in the two 2 s spans after it (idle
// means near 0), and the change count.
void BM_OwnerChurnThenIdle(benchmark::State& state) {
  if (!desktop()) return state.SkipWithError("no desktop");
  const char* secs_env = std::getenv("CORVANE_CHURN_SECS");
  const int secs = secs_env ? std::atoi(secs_env) : 60;
  auto pasteboard = x11::X11Pasteboard::start();
  const std::string thread = std::string("corvane-pasteboard").substr(0, 15);
  const bool answering = state.range(0) == 1;
  for (auto _ : state) {
    Display* d = XOpenDisplay(nullptr);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    Window w[2] = {XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0),
                   XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)};
    std::optional<Owner> owner;
    if (answering) owner.emplace();
    const double cpu0 = thread_cpu_seconds(thread);
    const auto until = steady_clock::now() + seconds(secs);
    auto next = steady_clock::now();
    for (int i = 0; steady_clock::now() < until; ++i) {
      if (owner) {
        owner->take();
      } else {
        XSetSelectionOwner(d, clipboard, w[i % 2], CurrentTime);
        XFlush(d);
      }
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
    XSync(d, False);
    const double cpu_end = thread_cpu_seconds(thread);
    std::this_thread::sleep_for(2s);
    const double cpu_2s = thread_cpu_seconds(thread);
    std::this_thread::sleep_for(2s);
    const double cpu_4s = thread_cpu_seconds(thread);
    state.counters["churn_cpu_s"] = cpu_end - cpu0;
    state.counters["cpu_0_2s_after"] = cpu_2s - cpu_end;
    state.counters["cpu_2_4s_after"] = cpu_4s - cpu_2s;
    state.counters["changes_counted"] = static_cast<double>(pasteboard->pasteboard_snapshot().change_count);
    owner.reset();
    XCloseDisplay(d);
  }
}
BENCHMARK(BM_OwnerChurnThenIdle)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete corvane::desktop();  // ends the X server and window manager by pid
  return 0;
}
