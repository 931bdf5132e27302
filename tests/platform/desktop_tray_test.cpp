// The tray item and its menu on a private session bus, with the test as the
// tray host: registration, properties, the layout, clicks, rebuilds, and the
// console whenever no host takes the item.
#include "platform/bus_peers.h"
#include "platform/freedesktop/desktop_tray.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeWatcher;
using testing::LayoutItem;

MenuItem item(std::string id, std::string text, bool enabled = true) {
  return MenuItem{MenuItem::Kind::item, std::move(id), std::move(text), enabled, {}};
}
MenuItem separator() { return MenuItem{MenuItem::Kind::separator, "", "", true, {}}; }

Menu sample_menu(const std::string& count = "3") {
  return {item("1", "Corvane — " + count + " event(s) today", false),
          separator(),
          MenuItem{MenuItem::Kind::submenu, "2", "Issue receipt for…", true,
                   {item("3", "my_brief.docx"), separator(), item("4", "Whole day (" + count + " events)")}},
          item("5", "Quit Corvane")};
}

// The tray with its loop on a thread of its own, as the main thread runs it.
class DesktopTrayTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::pipe2(console_, O_CLOEXEC | O_NONBLOCK), 0);
    while (process_menu_events().try_pop()) {
    }
  }
  void TearDown() override {
    stop_loop();
    tray_.reset();
    session_.reset();
    ::close(console_[0]);
    ::close(console_[1]);
  }

  // Creates the tray over the bus at address and starts its loop.
  void start(const std::string& address, const Menu& menu = sample_menu()) {
    session_.emplace(address);
    tray_.emplace(*session_, -1, console_[1]);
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
  bool wait_shown(DesktopTray::Shown s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return shown_ == s; });
  }
  std::vector<std::string> clicks_after_settling() {
    int seen;
    {
      std::lock_guard lock(mu_);
      seen = ticks_;
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return ticks_ >= seen + 3; });
    return std::exchange(clicks_, {});
  }
  std::string console_text() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(console_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  std::string item_service() { return fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid()); }

  testing::PrivateBus bus_;
  sd_bus* client_ = testing::connect_bus(bus_.address());
  int console_[2] = {-1, -1};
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

  ~DesktopTrayTest() override { sd_bus_flush_close_unref(client_); }
};

std::string string_property(sd_bus* bus, const std::string& service, const char* path, const char* iface,
                            const char* name) {
  char* value = nullptr;
  if (sd_bus_get_property_string(bus, service.c_str(), path, iface, name, nullptr, &value) < 0) return "<error>";
  std::string out = value;
  free(value);
  return out;
}

TEST_F(DesktopTrayTest, RegistersWithTheWatcherAndServesItsProperties) {
  FakeWatcher watcher(bus_.address());
  ::testing::internal::CaptureStderr();
  start(bus_.address());
  ASSERT_TRUE(watcher.wait_registrations(1));
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  EXPECT_EQ(watcher.registrations()[0].service, item_service());

  const std::string s = item_service();
  const char* item = "org.kde.StatusNotifierItem";
  EXPECT_EQ(string_property(client_, s, "/StatusNotifierItem", item, "Category"), "ApplicationStatus");
  EXPECT_EQ(string_property(client_, s, "/StatusNotifierItem", item, "Status"), "Active");
  EXPECT_EQ(string_property(client_, s, "/StatusNotifierItem", item, "Title"), "Corvane");
  EXPECT_EQ(string_property(client_, s, "/MenuBar", "com.canonical.dbusmenu", "TextDirection"), "ltr");
  EXPECT_EQ(string_property(client_, s, "/MenuBar", "com.canonical.dbusmenu", "Status"), "normal");

  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_get_property(client_, s.c_str(), "/StatusNotifierItem", item, "IconPixmap", nullptr, &reply, "a(iiay)"), 0);
  int32_t w = 0, h = 0;
  const void* bytes = nullptr;
  size_t size = 0;
  ASSERT_GT(sd_bus_message_enter_container(reply, 'a', "(iiay)"), 0);
  ASSERT_GT(sd_bus_message_enter_container(reply, 'r', "iiay"), 0);
  ASSERT_GE(sd_bus_message_read(reply, "ii", &w, &h), 0);
  ASSERT_GE(sd_bus_message_read_array(reply, 'y', &bytes, &size), 0);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  const auto* b = static_cast<const uint8_t*>(bytes);
  EXPECT_EQ(std::vector<uint8_t>(b, b + size), (std::vector<uint8_t>{4, 1, 2, 3, 253, 250, 251, 252}));
  sd_bus_message_unref(reply);

  reply = nullptr;
  ASSERT_GE(sd_bus_get_property(client_, s.c_str(), "/StatusNotifierItem", item, "ToolTip", nullptr, &reply,
                                "(sa(iiay)ss)"),
            0);
  const char *icon_name, *title, *text;
  ASSERT_GT(sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss"), 0);
  sd_bus_message_read(reply, "s", &icon_name);
  sd_bus_message_skip(reply, "a(iiay)");
  sd_bus_message_read(reply, "ss", &title, &text);
  EXPECT_STREQ(title, "Corvane — a tooltip");
  sd_bus_message_unref(reply);

  uint32_t version = 0;
  reply = nullptr;
  ASSERT_GE(sd_bus_get_property(client_, s.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Version", nullptr, &reply, "u"), 0);
  sd_bus_message_read(reply, "u", &version);
  sd_bus_message_unref(reply);
  EXPECT_EQ(version, 3u);

  stop_loop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a tray in the panel says nothing";
  EXPECT_EQ(console_text(), "") << "and prints no console menu";
}

TEST_F(DesktopTrayTest, LayoutHoldsEveryItemInOrderWithSubmenuAndEscapedLabels) {
  FakeWatcher watcher(bus_.address());
  start(bus_.address());
  auto layout = testing::get_layout(client_, item_service());
  ASSERT_TRUE(layout);
  std::string text;
  testing::render_layout(layout->second, 0, text);
  EXPECT_EQ(text,
            "Corvane — 3 event(s) today (disabled)\n"
            "----\n"
            "Issue receipt for…\n"
            "  my__brief.docx\n"
            "  ----\n"
            "  Whole day (3 events)\n"
            "Quit Corvane\n");
  const LayoutItem& root = layout->second;
  EXPECT_EQ(root.props.at("children-display"), "submenu");
  EXPECT_EQ(root.children[2].props.at("children-display"), "submenu");

  // Only the submenu, from its own number; an unknown parent is an error.
  auto sub = testing::get_layout(client_, item_service(), "/MenuBar", root.children[2].id);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->second.children.size(), 3u);
  EXPECT_FALSE(testing::get_layout(client_, item_service(), "/MenuBar", 4242));

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_call_method(client_, item_service().c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
                               &error, &reply, "is", root.children[0].id, "enabled"),
            0);
  int enabled = 1;
  sd_bus_message_read(reply, "v", "b", &enabled);
  EXPECT_EQ(enabled, 0);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

TEST_F(DesktopTrayTest, ClicksReachTheQueueOnlyForEnabledItemsOfTheStandingMenu) {
  FakeWatcher watcher(bus_.address());
  start(bus_.address());
  auto layout = testing::get_layout(client_, item_service());
  ASSERT_TRUE(layout);
  const LayoutItem& root = layout->second;
  const int32_t quit = testing::find_label(root, "Quit Corvane")->id;
  const int32_t whole_day = testing::find_label(root, "Whole day (3 events)")->id;
  struct Case {
    int32_t id;
    const char* type;
    std::vector<std::string> delivered;
  } cases[] = {
      {quit, "clicked", {"5"}},
      {whole_day, "clicked", {"4"}},
      {quit, "hovered", {}},
      {root.children[0].id, "clicked", {}},  // disabled
      {root.children[1].id, "clicked", {}},  // separator
      {root.children[2].id, "clicked", {}},  // submenu
      {0, "clicked", {}},
      {4242, "clicked", {}},
  };
  for (const auto& c : cases) {
    EXPECT_GE(testing::click(client_, item_service(), c.id, c.type), 0) << c.id;
    EXPECT_EQ(clicks_after_settling(), c.delivered) << c.id << " " << c.type;
  }

  // A rebuild that keeps an item's id keeps its number; items replaced by new
  // ones lose theirs, and a click on a number of theirs does nothing.
  Menu rebuilt = sample_menu("4");
  rebuilt[2].items[2].id = "14";
  on_loop([&] { tray_->set_menu(rebuilt); });
  EXPECT_GE(testing::click(client_, item_service(), quit), 0);
  EXPECT_GE(testing::click(client_, item_service(), whole_day), 0);
  EXPECT_EQ(clicks_after_settling(), std::vector<std::string>{"5"});

  // EventGroup: the clicks go through; unknown numbers come back.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_call_method(client_, item_service().c_str(), "/MenuBar", "com.canonical.dbusmenu", "EventGroup",
                               &error, &reply, "a(isvu)", 2, quit, "clicked", "i", 0, 0u, whole_day, "clicked", "i", 0, 0u),
            0);
  const void* ids = nullptr;
  size_t size = 0;
  sd_bus_message_read_array(reply, 'i', &ids, &size);
  ASSERT_EQ(size, sizeof(int32_t));
  EXPECT_EQ(*static_cast<const int32_t*>(ids), whole_day);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  EXPECT_EQ(clicks_after_settling(), std::vector<std::string>{"5"});
}

TEST_F(DesktopTrayTest, ARebuildSendsLayoutUpdatedWithAHigherRevision) {
  FakeWatcher watcher(bus_.address());
  start(bus_.address());
  auto before = testing::get_layout(client_, item_service());
  ASSERT_TRUE(before);
  std::vector<uint32_t> revisions;
  sd_bus_slot* slot = nullptr;
  ASSERT_GE(sd_bus_match_signal(
                client_, &slot, nullptr, "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated",
                [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                  uint32_t rev = 0;
                  int32_t parent = -1;
                  sd_bus_message_read(m, "ui", &rev, &parent);
                  if (parent == 0) static_cast<std::vector<uint32_t>*>(userdata)->push_back(rev);
                  return 0;
                },
                &revisions),
            0);
  on_loop([&] { tray_->set_menu(sample_menu("4")); });
  on_loop([&] { tray_->set_menu(sample_menu("4")); });  // the same menu: nothing to say
  on_loop([&] { tray_->set_menu(sample_menu("5")); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (revisions.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    sd_bus_process(client_, nullptr);
    sd_bus_wait(client_, 50000);
  }
  ASSERT_EQ(revisions.size(), 2u);
  EXPECT_GT(revisions[0], before->first);
  EXPECT_GT(revisions[1], revisions[0]);
  auto after = testing::get_layout(client_, item_service());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, revisions[1]);
  EXPECT_TRUE(testing::find_label(after->second, "Whole day (5 events)"));
  sd_bus_slot_unref(slot);
}

TEST_F(DesktopTrayTest, WrongSignaturesAreRefusedAndTheTrayGoesOn) {
  FakeWatcher watcher(bus_.address());
  start(bus_.address());
  struct Case {
    const char* method;
    const char* signature;
  } cases[] = {{"Event", "i"}, {"GetLayout", "s"}, {"AboutToShow", "s"}, {"GetGroupProperties", "i"}, {"Nonsense", ""}};
  for (const auto& c : cases) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(client_, &m, item_service().c_str(), "/MenuBar", "com.canonical.dbusmenu", c.method);
    if (c.signature[0] == 'i') sd_bus_message_append(m, "i", 1);
    if (c.signature[0] == 's') sd_bus_message_append(m, "s", "x");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_LT(sd_bus_call(client_, m, 5000000, &error, nullptr), 0) << c.method;
    EXPECT_TRUE(sd_bus_error_is_set(&error)) << c.method;
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
  }
  EXPECT_TRUE(testing::get_layout(client_, item_service()));
  EXPECT_EQ(clicks_after_settling(), std::vector<std::string>{});
}

TEST_F(DesktopTrayTest, WithoutAWatcherTheConsoleThenALaterWatcherGetsTheItem) {
  ::testing::internal::CaptureStderr();
  start(bus_.address());
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::console));
  FakeWatcher watcher(bus_.address());
  ASSERT_TRUE(watcher.wait_registrations(1));
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  EXPECT_EQ(watcher.registrations()[0].service, item_service());
  // The watcher goes: back to the console; it comes back: registered again.
  watcher.stop();
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::console));
  FakeWatcher again(bus_.address());
  ASSERT_TRUE(again.wait_registrations(1));
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  stop_loop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] tray: no StatusNotifierWatcher on the session bus — menu on the console\n"
            "[corvane-agent] tray: registered with the StatusNotifierWatcher — menu in the panel\n"
            "[corvane-agent] tray: the StatusNotifierWatcher left the session bus — menu on the console\n"
            "[corvane-agent] tray: registered with the StatusNotifierWatcher — menu in the panel\n");
  const std::string console = console_text();
  EXPECT_EQ(console.rfind("-- tray: Corvane — a tooltip (2x1 icon) --\n-- menu --\n", 0), 0u) << console;
}

TEST_F(DesktopTrayTest, NoBusRefusalOrLossEachSayOnceAndFallBackToTheConsole) {
  struct Case {
    const char* name;
    std::function<void(DesktopTrayTest&, std::optional<FakeWatcher>&)> act;
    std::string line;
  };
  const Case cases[] = {
      {"no bus", [](DesktopTrayTest& t, auto&) { t.start("unix:path=/nonexistent/corvane-bus"); },
       "tray: no session bus (No such file or directory)"},
      {"refused",
       [](DesktopTrayTest& t, auto& w) {
         w.emplace(t.bus_.address(), 0ms, true);
         t.start(t.bus_.address());
       },
       "tray: the StatusNotifierWatcher did not take the item (full up)"},
      {"bus lost",
       [](DesktopTrayTest& t, auto& w) {
         w.emplace(t.bus_.address());
         t.start(t.bus_.address());
         ASSERT_TRUE(t.wait_shown(DesktopTray::Shown::panel));
         t.bus_.stop();
       },
       "tray: lost the session bus"},
  };
  for (const auto& c : cases) {
    TearDown();
    quit_ = false;
    SetUp();
    std::optional<FakeWatcher> watcher;
    ::testing::internal::CaptureStderr();
    c.act(*this, watcher);
    EXPECT_TRUE(wait_shown(DesktopTray::Shown::console)) << c.name;
    clicks_after_settling();  // the loop goes on
    stop_loop();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvane-agent] " + c.line + " — menu on the console\n")
        << c.name;
    EXPECT_NE(console_text().find("Quit Corvane"), std::string::npos) << c.name;
    watcher.reset();
  }
}

TEST_F(DesktopTrayTest, ASlowWatcherNeverHoldsUpTheLoop) {
  FakeWatcher watcher(bus_.address(), 1500ms);
  start(bus_.address());
  ASSERT_TRUE(watcher.wait_registrations(1));
  int before;
  {
    std::lock_guard lock(mu_);
    before = ticks_;
  }
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard lock(mu_);
    EXPECT_GE(ticks_ - before, 10) << "ticks went on while the answer was owed";
    EXPECT_EQ(shown_, DesktopTray::Shown::registering);
  }
  EXPECT_TRUE(wait_shown(DesktopTray::Shown::panel));
}

}  // namespace
}  // namespace corvane
