// The tray item on a private session bus, with the test as the tray host and
// the watcher: registration and what it says, the item's properties, the
// console whenever no host takes the item, and getting back into the panel
// after a slow watcher, a new watcher or a lost bus.
#include "platform/tray_fixture.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

using testing::FakeWatcher;
using testing::string_property;
using testing::WatcherOptions;

class DesktopTrayTest : public testing::TrayFixture {};

constexpr const char* kItem = "org.kde.StatusNotifierItem";
const std::string kNoWatcherLine =
    "[corvane-agent] tray: no StatusNotifierWatcher on the session bus (no panel shows tray items; on GNOME an "
    "AppIndicator extension does) — menu on the console\n";
const std::string kPanelLine = "[corvane-agent] tray: registered with the StatusNotifierWatcher — menu in the panel\n";

TEST_F(DesktopTrayTest, RegistersByItsPathSaysSoAndServesItsProperties) {
  FakeWatcher watcher(bus_.address());
  ::testing::internal::CaptureStderr();
  start(bus_.address());
  ASSERT_TRUE(watcher.wait_registrations(1));
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  // The object path, from the connection that owns the item's name.
  EXPECT_EQ(watcher.registrations()[0].service, kItemPath);
  const char* unique = nullptr;
  sd_bus_message* owner = nullptr;
  ASSERT_GE(sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", nullptr, &owner, "s", item_service().c_str()),
            0);
  sd_bus_message_read(owner, "s", &unique);
  EXPECT_EQ(watcher.registrations()[0].sender, unique);
  sd_bus_message_unref(owner);

  const std::string s = item_service();
  EXPECT_EQ(string_property(client_, s, kItemPath, kItem, "Category"), "ApplicationStatus");
  EXPECT_EQ(string_property(client_, s, kItemPath, kItem, "Status"), "Active");
  EXPECT_EQ(string_property(client_, s, kItemPath, kItem, "Title"), "Corvane");
  EXPECT_EQ(string_property(client_, s, kItemPath, kItem, "IconName"), "") << "not an installed copy";
  EXPECT_EQ(string_property(client_, s, "/MenuBar", "com.canonical.dbusmenu", "TextDirection"), "ltr");
  EXPECT_EQ(string_property(client_, s, "/MenuBar", "com.canonical.dbusmenu", "Status"), "normal");

  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_get_property(client_, s.c_str(), kItemPath, kItem, "IconPixmap", nullptr, &reply, "a(iiay)"), 0);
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
  ASSERT_GE(sd_bus_get_property(client_, s.c_str(), kItemPath, kItem, "ToolTip", nullptr, &reply, "(sa(iiay)ss)"), 0);
  const char *icon_name, *title, *text;
  ASSERT_GT(sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss"), 0);
  sd_bus_message_read(reply, "s", &icon_name);
  sd_bus_message_skip(reply, "a(iiay)");
  sd_bus_message_read(reply, "ss", &title, &text);
  EXPECT_STREQ(title, "Corvane — a tooltip");
  sd_bus_message_unref(reply);

  uint32_t version = 0;
  reply = nullptr;
  ASSERT_GE(
      sd_bus_get_property(client_, s.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Version", nullptr, &reply, "u"),
      0);
  sd_bus_message_read(reply, "u", &version);
  sd_bus_message_unref(reply);
  EXPECT_EQ(version, 3u);

  // A menu-only item: a left click's Activate fails, so the host shows the
  // menu; the other calls are taken.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  EXPECT_LT(sd_bus_call_method(client_, s.c_str(), kItemPath, kItem, "Activate", &error, nullptr, "ii", 10, 10), 0);
  EXPECT_TRUE(sd_bus_error_has_name(&error, SD_BUS_ERROR_NOT_SUPPORTED)) << error.name;
  sd_bus_error_free(&error);
  EXPECT_GE(
      sd_bus_call_method(client_, s.c_str(), kItemPath, kItem, "SecondaryActivate", nullptr, nullptr, "ii", 10, 10), 0);

  stop_loop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kPanelLine) << "start-up says where the menu is";
  EXPECT_EQ(console_text(), "") << "and prints no console menu";
}

// What KDE Plasma's tray does on a left click: Activate, and when that
// fails, the item's menu (AboutToShow of the root, then its layout).
std::string plasma_left_click(sd_bus* bus, const std::string& service) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus, service.c_str(), kItemPath, kItem, "Activate", &error, nullptr, "ii", 100, 30);
  sd_bus_error_free(&error);
  if (r >= 0) return "";  // activated: no menu
  sd_bus_call_method(bus, service.c_str(), kMenuPath, "com.canonical.dbusmenu", "AboutToShow", nullptr, nullptr, "i",
                     0);
  auto layout = testing::get_layout(bus, service, kMenuPath);
  std::string text;
  if (layout) testing::render_layout(layout->second, 0, text);
  return text;
}

TEST_F(DesktopTrayTest, KdePlasmaShowsTheMenuOnALeftClick) {
  FakeWatcher watcher(bus_.address());
  start(bus_.address());
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  EXPECT_EQ(plasma_left_click(client_, item_service()),
            "Corvane — 3 event(s) today (disabled)\n----\nIssue receipt for…\n  my__brief.docx\n  ----\n"
            "  Whole day (3 events)\nQuit Corvane\n");
}

// A host calling Activate and ContextMenu in a flood: each call is answered
// with constant work between the loop's ticks, and nothing is said.
TEST_F(DesktopTrayTest, AFloodOfActivateAndContextMenuCallsStallsNothingAndSaysNothing) {
  FakeWatcher watcher(bus_.address());
  start(bus_.address());
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  ::testing::internal::CaptureStderr();
  const int ticks_before = ticks();
  for (int i = 0; i < 20000; ++i) {
    for (const char* method : {"Activate", "ContextMenu"}) {
      sd_bus_message* m = nullptr;
      sd_bus_message_new_method_call(client_, &m, item_service().c_str(), kItemPath, kItem, method);
      sd_bus_message_append(m, "ii", i, -i);
      sd_bus_message_set_expect_reply(m, 0);
      sd_bus_send(client_, m, nullptr);
      sd_bus_message_unref(m);
    }
  }
  sd_bus_flush(client_);
  // A call behind the flood is answered, and the loop went on meanwhile.
  EXPECT_EQ(string_property(client_, item_service(), kItemPath, kItem, "Status"), "Active");
  EXPECT_GT(ticks(), ticks_before);
  EXPECT_EQ(plasma_left_click(client_, item_service()).rfind("Corvane — 3 event(s) today", 0), 0u);
  stop_loop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(shown(), DesktopTray::Shown::panel);
}

TEST_F(DesktopTrayTest, AnInstalledCopyNamesItsThemeIcon) {
  FakeWatcher watcher(bus_.address());
  DesktopTrayOptions o = options();
  o.installed_icon = InstalledIcon{"ai.quendrel.corvane", "/opt/corvane/share/icons"};
  start(bus_.address(), o);
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  EXPECT_EQ(string_property(client_, item_service(), kItemPath, kItem, "IconName"), "ai.quendrel.corvane");
  EXPECT_EQ(string_property(client_, item_service(), kItemPath, kItem, "IconThemePath"), "/opt/corvane/share/icons");
}

TEST_F(DesktopTrayTest, WithoutAWatcherTheConsoleThenALaterWatcherGetsTheItem) {
  ::testing::internal::CaptureStderr();
  start(bus_.address());
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::console));
  FakeWatcher watcher(bus_.address());
  ASSERT_TRUE(watcher.wait_registrations(1));
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  EXPECT_EQ(watcher.registrations()[0].service, kItemPath);
  // The watcher goes: back to the console; it comes back: registered again.
  watcher.stop();
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::console));
  FakeWatcher again(bus_.address());
  ASSERT_TRUE(again.wait_registrations(1));
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  stop_loop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            kNoWatcherLine + kPanelLine +
                "[corvane-agent] tray: the StatusNotifierWatcher left the session bus — menu on the console\n" +
                kPanelLine);
  const std::string console = console_text("-- end --\n");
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
      // A refusal's text is the watcher's: one line, cut to a reasonable length.
      {"refused at length",
       [](DesktopTrayTest& t, auto& w) {
         w.emplace(t.bus_.address(), WatcherOptions{0ms, true, "line one\nline two " + std::string(5000, 'x'), 0});
         t.start(t.bus_.address());
       },
       "tray: the StatusNotifierWatcher did not take the item (line one\\nline two " + std::string(142, 'x') + "…)"},
      {"bus lost",
       [](DesktopTrayTest& t, auto& w) {
         w.emplace(t.bus_.address());
         t.start(t.bus_.address());
         ASSERT_TRUE(t.wait_shown(DesktopTray::Shown::panel));
         ::testing::internal::GetCapturedStderr();
         ::testing::internal::CaptureStderr();
         t.bus_.stop();
       },
       "tray: lost the session bus"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    std::optional<FakeWatcher> watcher;
    ::testing::internal::CaptureStderr();
    c.act(*this, watcher);
    EXPECT_TRUE(wait_shown(DesktopTray::Shown::console)) << c.name;
    clicks_after_settling();  // the loop goes on
    stop_loop();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvane-agent] " + c.line + " — menu on the console\n")
        << c.name;
    EXPECT_NE(console_text("Quit Corvane").find("Quit Corvane"), std::string::npos) << c.name;
    watcher.reset();
  }
}

// The session bus goes and comes back (its daemon restarted): the item is
// exported and registered again on a new connection, with no one's help.
TEST_F(DesktopTrayTest, ALostBusIsConnectedAgainAndTheItemRegisteredAgain) {
  std::optional<FakeWatcher> watcher;
  watcher.emplace(bus_.address());
  ::testing::internal::CaptureStderr();
  start(bus_.address());
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  bus_.restart();
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::console));
  watcher.reset();
  watcher.emplace(bus_.address());
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel, 20s)) << "connected again within the back-off";
  sd_bus* client = testing::connect_bus(bus_.address());
  EXPECT_TRUE(testing::get_layout(client, item_service())) << "the menu is served on the new connection";
  sd_bus_flush_close_unref(client);
  stop_loop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            kPanelLine + "[corvane-agent] tray: lost the session bus — menu on the console\n" + kPanelLine);
}

TEST_F(DesktopTrayTest, ASlowWatcherNeverHoldsUpTheLoop) {
  FakeWatcher watcher(bus_.address(), 1500ms);
  start(bus_.address());
  ASSERT_TRUE(watcher.wait_registrations(1));
  const int before = ticks();
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(ticks() - before, 10) << "ticks went on while the answer was owed";
  EXPECT_EQ(shown(), DesktopTray::Shown::registering);
  EXPECT_TRUE(wait_shown(DesktopTray::Shown::panel));
}

// A watcher that answers after the registration time-out: the menu goes to
// the console meanwhile and to the panel once the answer comes.
TEST_F(DesktopTrayTest, AWatcherThatAnswersLateStillGetsTheItem) {
  FakeWatcher watcher(bus_.address(), 1500ms);
  DesktopTrayOptions o = options();
  o.register_timeout = 300ms;
  ::testing::internal::CaptureStderr();
  start(bus_.address(), o);
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::console));
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  stop_loop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] tray: the StatusNotifierWatcher has not answered within 0.3 s — menu on the console\n" +
                kPanelLine);
}

TEST_F(DesktopTrayTest, AWatcherProtocolVersionItDoesNotSpeakIsSaidOnce) {
  struct Case {
    std::optional<int32_t> version;
    std::string said;
  } cases[] = {
      {0, ""},
      {std::nullopt, ""},  // a watcher without the property
      {7,
       "[corvane-agent] tray: the StatusNotifierWatcher speaks protocol version 7, this agent version 0 — "
       "registering all the same\n"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    std::optional<FakeWatcher> watcher;
    watcher.emplace(bus_.address(), WatcherOptions{0ms, false, "", c.version});
    ::testing::internal::CaptureStderr();
    start(bus_.address());
    ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
    // A new watcher of the same kind: registered again, said no more.
    watcher.reset();
    ASSERT_TRUE(wait_shown(DesktopTray::Shown::console));
    watcher.emplace(bus_.address(), WatcherOptions{0ms, false, "", c.version});
    ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
    stop_loop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, c.said.size()), c.said) << err;
    EXPECT_EQ(err.find("protocol version", c.said.size()), std::string::npos) << err;
  }
}

// Standard input clicks only while the menu is on the console: a stray line
// typed in the terminal must not click an item of the menu in the panel.
TEST_F(DesktopTrayTest, StandardInputClicksOnlyWhileTheMenuIsOnTheConsole) {
  std::optional<FakeWatcher> watcher;
  watcher.emplace(bus_.address());
  start(bus_.address(), options_with_input());
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  stdin_write("5\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clicks_after_settling(), std::vector<std::string>{});
  watcher.reset();
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::console));
  stdin_write("5\n");
  std::vector<std::string> clicks;
  for (int i = 0; i < 100 && clicks.empty(); ++i) clicks = clicks_after_settling();
  EXPECT_EQ(clicks, std::vector<std::string>{"5"});
}

// Started from the desktop (no terminal), a run that finds no tray host
// says so once in a notification, with the icon's pixels; one that finds a
// host says nothing.
TEST_F(DesktopTrayTest, NoTrayHostAfterAFewSecondsIsSaidOnceInANotification) {
  for (bool with_host : {false, true}) {
    TearDown();
    SetUp();
    testing::FakeNotifications notifications(bus_.address());
    std::optional<FakeWatcher> watcher;
    if (with_host) watcher.emplace(bus_.address());
    session_.emplace(bus_.address());  // the tray's, which the loop serves
    DesktopNotifier notifier(*session_);
    DesktopTrayOptions o = options();
    o.notifier = &notifier;
    // With a host, long enough for a loaded machine to register first.
    o.tray_host_wait = with_host ? 3s : 300ms;
    const auto started = std::chrono::steady_clock::now();
    start(bus_.address(), o);
    if (!with_host) {
      ASSERT_TRUE(notifications.wait_notes(1));
    } else {
      ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
    }
    std::this_thread::sleep_until(started + o.tray_host_wait + 600ms);
    stop_loop();
    const auto notes = notifications.full_notes();
    if (with_host) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].summary, "Corvane is running");
    EXPECT_EQ(notes[0].body,
              "No panel shows its tray icon and menu. On GNOME, turn on an AppIndicator extension; on other desktops, "
              "add a status notifier tray to the panel. The icon appears there as soon as one is running.");
    EXPECT_EQ(notes[0].icon, "");
    EXPECT_EQ(std::make_pair(notes[0].image_width, notes[0].image_height), std::make_pair(2, 1)) << "the pixels";
  }
}

TEST(DesktopTrayText, CutTextKeepsWholeCharacters) {
  EXPECT_EQ(cut_text("short", 10), "short");
  EXPECT_EQ(cut_text("abcdef", 3), "abc…");
  EXPECT_EQ(cut_text("ab\xc3\xa9", 3), "ab…") << "é is not split";
  EXPECT_EQ(cut_text("\xe2\x80\x94\xe2\x80\x94", 4), "\xe2\x80\x94…");
}

}  // namespace
}  // namespace corvane
