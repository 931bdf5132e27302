// The desktop tray on a private session bus with its loop on a thread of its
// own, as the main thread runs it, and the test as the tray host.
#pragma once

#include "platform/bus_peers.h"
#include "platform/freedesktop/desktop_tray.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>

namespace corvane::testing {

using namespace std::chrono_literals;

inline MenuItem item(std::string id, std::string text, bool enabled = true) {
  return MenuItem{MenuItem::Kind::item, std::move(id), std::move(text), enabled, {}};
}
inline MenuItem separator() { return MenuItem{MenuItem::Kind::separator, "", "", true, {}}; }

inline Menu sample_menu(const std::string& count = "3") {
  return {item("1", "Corvane — " + count + " event(s) today", false), separator(),
          MenuItem{MenuItem::Kind::submenu,
                   "2",
                   "Issue receipt for…",
                   true,
                   {item("3", "my_brief.docx"), separator(), item("4", "Whole day (" + count + " events)")}},
          item("5", "Quit Corvane")};
}

class TrayFixture : public ::testing::Test {
 public:
  void SetUp() override {
    shown_ = DesktopTray::Shown::nowhere;  // a test may set up again after a run
    ticks_ = 0;
    clicks_.clear();
    ASSERT_EQ(::pipe2(console_, O_CLOEXEC | O_NONBLOCK), 0);
    while (process_menu_events().try_pop()) {
    }
    std::this_thread::sleep_for(MenuEventQueue::kRepeatWindow);  // the last test's last click is no repeat
  }
  void TearDown() override {
    stop_loop();
    tray_.reset();
    session_.reset();
    if (stdin_[1] >= 0) ::close(stdin_[1]);
    ::close(console_[0]);
    ::close(console_[1]);
    stdin_[1] = -1;
  }
  ~TrayFixture() override { sd_bus_flush_close_unref(client_); }

  // The tray's options in these tests: no console input, the console's
  // output into a pipe, prompt timers.
  DesktopTrayOptions options() {
    DesktopTrayOptions o;
    o.in_fd = -1;
    o.out_fd = console_[1];
    o.register_timeout = 2s;
    return o;
  }
  // Console input from a pipe the test writes (stdin_write()).
  DesktopTrayOptions options_with_input() {
    DesktopTrayOptions o = options();
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    o.in_fd = in[0];  // the reader thread owns it from now on
    stdin_[1] = in[1];
    return o;
  }

  // Creates the tray over the bus at address and starts its loop.
  void start(const std::string& address, const Menu& menu = sample_menu()) { start(address, options(), menu); }
  void start(const std::string& address, DesktopTrayOptions o, const Menu& menu = sample_menu()) {
    if (!session_) session_.emplace(address);  // a test may have made it for its notifier
    tray_.emplace(*session_, std::move(o));
    TrayIcon icon{{1, 2, 3, 4, 250, 251, 252, 253}, 2, 1};
    ASSERT_TRUE(tray_->create_tray(icon, "Corvane — a tooltip", menu).ok());
    loop_ = std::thread([this] {
      tray_->run([this](LoopControl& control) {
        std::vector<std::function<void()>> tasks;
        {
          std::lock_guard lock(mu_);
          tasks.swap(tasks_);
          ++ticks_;
          while (auto id = process_menu_events().try_pop()) clicks_.push_back(*id);
          shown_ = tray_->shown();
        }
        for (auto& t : tasks) t();
        control.wait_until(std::chrono::steady_clock::now() + 20ms);
        if (quit_) control.exit();
        cv_.notify_all();
      });
    });
  }
  void stop_loop() {
    quit_ = true;
    if (loop_.joinable()) loop_.join();
    quit_ = false;
  }
  // Runs f on the loop's thread and waits for it.
  void on_loop(std::function<void()> f) {
    bool done = false;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back([&, f] {
        f();
        std::lock_guard l(mu_);
        done = true;
      });
    }
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return done; }));
  }
  bool wait_shown(DesktopTray::Shown s, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return shown_ == s; });
  }
  DesktopTray::Shown shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  int ticks() {
    std::lock_guard lock(mu_);
    return ticks_;
  }
  // The clicks the loop took, once it has woken a few more times.
  std::vector<std::string> clicks_after_settling() {
    const int seen = ticks();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return ticks_ >= seen + 3; });
    return std::exchange(clicks_, {});
  }
  // What the console tray has written; with a needle, waits (a while) for
  // its writer thread to write that far.
  std::string console_text(std::string_view needle = "") {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(console_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      if (out.find(needle) != std::string::npos || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(10ms);
    }
  }
  void stdin_write(const std::string& text) {
    ASSERT_EQ(::write(stdin_[1], text.data(), text.size()), ssize_t(text.size()));
  }
  std::string item_service() { return fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid()); }

  PrivateBus bus_;
  sd_bus* client_ = connect_bus(bus_.address());
  int console_[2] = {-1, -1};
  int stdin_[2] = {-1, -1};
  std::optional<SessionBus> session_;
  std::optional<DesktopTray> tray_;
  std::thread loop_;
  std::atomic<bool> quit_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::string> clicks_;
  int ticks_ = 0;
  DesktopTray::Shown shown_ = DesktopTray::Shown::nowhere;
};

// A signal of the menu as a host hears it.
struct MenuSignal {
  std::string member;     // "LayoutUpdated" or "ItemsPropertiesUpdated"
  uint32_t revision = 0;  // LayoutUpdated
  int32_t parent = -1;
  std::map<int32_t, std::map<std::string, std::string>> updated;  // ItemsPropertiesUpdated, values as text
  std::map<int32_t, std::vector<std::string>> removed;
};

// Collects the menu's signals on a client connection.
class MenuSignals {
 public:
  MenuSignals(sd_bus* bus, const std::string& service) : bus_(bus) {
    sd_bus_match_signal(bus, &slot_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", nullptr, on_signal, this);
  }
  ~MenuSignals() { sd_bus_slot_unref(slot_); }
  // Processes the connection for a while; what came.
  std::vector<MenuSignal> take(std::chrono::milliseconds for_ = 300ms) {
    const auto until = std::chrono::steady_clock::now() + for_;
    while (std::chrono::steady_clock::now() < until) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 20000);
    }
    return std::exchange(got_, {});
  }

 private:
  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<MenuSignals*>(userdata);
    MenuSignal s;
    s.member = sd_bus_message_get_member(m);
    if (s.member == "LayoutUpdated") {
      sd_bus_message_read(m, "ui", &s.revision, &s.parent);
    } else if (s.member == "ItemsPropertiesUpdated") {
      sd_bus_message_enter_container(m, 'a', "(ia{sv})");
      while (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
        LayoutItem item;
        sd_bus_message_read(m, "i", &item.id);
        // The dictionary reads as a layout item's properties do.
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
          const char* key = nullptr;
          sd_bus_message_read(m, "s", &key);
          const char* contents = nullptr;
          char type;
          sd_bus_message_peek_type(m, &type, &contents);
          sd_bus_message_enter_container(m, 'v', contents);
          if (std::strcmp(contents, "s") == 0) {
            const char* v = nullptr;
            sd_bus_message_read(m, "s", &v);
            s.updated[item.id][key] = v;
          } else {
            int b = 0;
            sd_bus_message_read(m, "b", &b);
            s.updated[item.id][key] = b ? "true" : "false";
          }
          sd_bus_message_exit_container(m);
          sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
      sd_bus_message_enter_container(m, 'a', "(ias)");
      while (sd_bus_message_enter_container(m, 'r', "ias") > 0) {
        int32_t id = 0;
        sd_bus_message_read(m, "i", &id);
        char** names = nullptr;
        sd_bus_message_read_strv(m, &names);
        for (char** n = names; n && *n; ++n) {
          s.removed[id].push_back(*n);
          free(*n);
        }
        free(names);
        sd_bus_message_exit_container(m);
      }
    }
    self->got_.push_back(std::move(s));
    return 0;
  }
  sd_bus* bus_;
  sd_bus_slot* slot_ = nullptr;
  std::vector<MenuSignal> got_;
};

}  // namespace corvane::testing
