// The real corvane-agent in GNOME Shell's top bar, shown by Debian's
// AppIndicator extension: GNOME Shell as the X11 compositor on a private X
// server, a stand-in system bus, and the two settings that turn the
// extension on. The extension drops an item it cannot load again about a
// second after it registers; this one stays, its menu is read, and its icon
// is drawn in the bar.
#include "agent/agent_process.h"
#include "agent/receipt_check.h"
#include "agent/signing_key.h"
#include "desktop/desktop_session.h"
#include "desktop/desktop_tools.h"
#include "platform/bus_peers.h"
#include "platform/freedesktop/desktop_tray.h"
#include "receipts/identity.h"

#include <gtest/gtest.h>

// After gtest, whose names Xlib's None macro would take.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kAgent = CORVANE_AGENT_EXE;
constexpr const char* kExtension = "ubuntu-appindicators@ubuntu.com";

bool name_has_owner(sd_bus* bus, const char* name) {
  sd_bus_message* reply = nullptr;
  int owned = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         nullptr, &reply, "s", name) >= 0) {
    sd_bus_message_read(reply, "b", &owned);
  }
  sd_bus_message_unref(reply);
  return owned;
}

std::vector<std::string> registered_items(sd_bus* bus) {
  std::vector<std::string> out;
  char** items = nullptr;
  if (sd_bus_get_property_strv(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", nullptr, &items) < 0) {
    return out;
  }
  for (char** i = items; i && *i; ++i) {
    out.emplace_back(*i);
    free(*i);
  }
  free(items);
  return out;
}

// A connection that sees a copy of every message matching rule.
sd_bus* monitor_of(const std::string& address, const char* rule) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  sd_bus_message* m = nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_set_monitor(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
      sd_bus_message_new_method_call(bus, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor") < 0 ||
      sd_bus_message_append(m, "asu", 1, rule, 0u) < 0 || sd_bus_call(bus, m, 0, nullptr, nullptr) < 0) {
    sd_bus_message_unref(m);
    sd_bus_close_unref(bus);
    return nullptr;
  }
  sd_bus_message_unref(m);
  return bus;
}

// Light pixels in the right end of the top bar, where the extension puts
// its icons (the bar itself is dark).
int light_pixels_in_top_bar(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return -1;
  const int width = DisplayWidth(d, DefaultScreen(d));
  XImage* image = XGetImage(d, DefaultRootWindow(d), width - 320, 0, 320, 30, AllPlanes, ZPixmap);
  int light = 0;
  for (int y = 0; image && y < 30; ++y) {
    for (int x = 0; x < 320; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      if (((p >> 16) & 255) > 200 && ((p >> 8) & 255) > 200 && (p & 255) > 200) ++light;
    }
  }
  if (image) XDestroyImage(image);
  XCloseDisplay(d);
  return light;
}

bool gnome_shell_installed() {
  return ::access("/usr/bin/gnome-shell", X_OK) == 0 &&
         fs::exists(fs::path("/usr/share/gnome-shell/extensions") / kExtension);
}

// GNOME Shell as the desktop's X11 compositor with the two settings that
// turn the extension on, asking system_bus for logind and the like; its
// pid, -1 if it cannot start.
pid_t start_gnome_shell(testing::DesktopSession& desktop, const testing::PrivateBus& system_bus) {
  testing::spit(
      desktop.home() / ".config/glib-2.0/settings/keyfile",
      std::string("[org/gnome/shell]\nenabled-extensions=['") + kExtension + "']\ndisable-user-extensions=false\n");
  // Where systemd's seat folder exists, GNOME Shell waits on logind, which
  // the stand-in bus lacks: a mount namespace of its own hides the folder.
  const std::string shell =
      "[ -d /run/systemd/seats ] && mount -t tmpfs none /run/systemd; exec gnome-shell --x11 --replace";
  return desktop.spawn({"unshare", ::geteuid() == 0 ? "-m" : "-rm", "sh", "-c", shell},
                       {"GSETTINGS_BACKEND=keyfile", "DBUS_SYSTEM_BUS_ADDRESS=" + system_bus.address()});
}

// Which pixels of the right end of the top bar are light, row by row.
std::vector<bool> light_in_top_bar(const std::string& display) {
  std::vector<bool> light(320 * 30);
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return light;
  const int width = DisplayWidth(d, DefaultScreen(d));
  XImage* image = XGetImage(d, DefaultRootWindow(d), width - 320, 0, 320, 30, AllPlanes, ZPixmap);
  for (int y = 0; image && y < 30; ++y) {
    for (int x = 0; x < 320; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      light[y * 320 + x] = ((p >> 16) & 255) > 200 && ((p >> 8) & 255) > 200 && (p & 255) > 200;
    }
  }
  if (image) XDestroyImage(image);
  XCloseDisplay(d);
  return light;
}

// The middle, in screen coordinates, of the pixels of the right end of the
// top bar that are light now and were not before: an icon that came.
std::optional<std::pair<int, int>> new_light_spot(const std::string& display, const std::vector<bool>& before) {
  const std::vector<bool> now = light_in_top_bar(display);
  int x0 = 320, x1 = -1, y0 = 30, y1 = -1, count = 0;
  for (int i = 0; i < 320 * 30; ++i) {
    if (!now[i] || before[i]) continue;
    ++count;
    x0 = std::min(x0, i % 320), x1 = std::max(x1, i % 320), y0 = std::min(y0, i / 320), y1 = std::max(y1, i / 320);
  }
  if (count < 40) return std::nullopt;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  const int left = DisplayWidth(d, DefaultScreen(d)) - 320;
  XCloseDisplay(d);
  return std::make_pair(left + (x0 + x1) / 2, (y0 + y1) / 2);
}

TEST(GnomeShellTray, TheAppIndicatorExtensionShowsTheItemAndReadsItsMenu) {
  if (!gnome_shell_installed()) GTEST_SKIP() << "gnome-shell and gnome-shell-extension-appindicator are not installed";
  std::string why;
  auto desktop = testing::DesktopSession::start({true, false, false}, &why);
  ASSERT_NE(desktop, nullptr) << why;
  testing::PrivateBus system_bus;  // GNOME Shell asks it for logind, UPower and the like; nobody answers
  const fs::path home = desktop->home();
  const pid_t gnome_shell = start_gnome_shell(*desktop, system_bus);
  ASSERT_GT(gnome_shell, 0);

  sd_bus* bus = testing::connect_bus(desktop->bus_address());
  ASSERT_TRUE(testing::eventually([&] { return name_has_owner(bus, "org.kde.StatusNotifierWatcher"); }, 90s))
      << "the extension's watcher never came";
  std::this_thread::sleep_for(2s);  // the bar drawn
  const int light_before = light_pixels_in_top_bar(desktop->display());

  // The extension's calls to the item's menu, seen by a monitor of the
  // bus, and its word that it dropped an item.
  std::atomic<int> layout_reads{0}, dropped{0};
  sd_bus* monitor =
      monitor_of(desktop->bus_address(), "type='method_call',interface='com.canonical.dbusmenu',member='GetLayout'");
  ASSERT_NE(monitor, nullptr);
  sd_bus_slot *reads_slot = nullptr, *dropped_slot = nullptr;
  ASSERT_GE(sd_bus_add_filter(
                monitor, &reads_slot,
                [](sd_bus_message* m, void* u, sd_bus_error*) {
                  if (sd_bus_message_is_method_call(m, "com.canonical.dbusmenu", "GetLayout")) {
                    ++*static_cast<std::atomic<int>*>(u);
                  }
                  return 0;
                },
                &layout_reads),
            0);
  ASSERT_GE(sd_bus_match_signal(
                bus, &dropped_slot, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                "StatusNotifierItemUnregistered",
                [](sd_bus_message*, void* u, sd_bus_error*) {
                  ++*static_cast<std::atomic<int>*>(u);
                  return 0;
                },
                &dropped),
            0);
  auto pump = [&](std::chrono::milliseconds for_) {
    const auto until = std::chrono::steady_clock::now() + for_;
    while (std::chrono::steady_clock::now() < until) {
      while (sd_bus_process(bus, nullptr) > 0 || sd_bus_process(monitor, nullptr) > 0) {
      }
      sd_bus_wait(monitor, 50000);
    }
  };

  fs::create_directories(home / "Documents");
  fs::create_directories(home / ".local/share/Corvane");
  fs::permissions(home / ".local/share/Corvane", fs::perms::owner_all);
  testing::spit(home / ".local/share/Corvane/.onboarded", "1");
  testing::AgentProcess agent(kAgent, home, "UTC", testing::agent_env(*desktop, home));
  ASSERT_TRUE(agent.wait_stderr("tray: registered with the StatusNotifierWatcher — menu in the panel", 30s))
      << agent.err();

  bool listed = false;
  for (int i = 0; i < 200 && !(listed && layout_reads > 0); ++i) {
    pump(100ms);
    for (const auto& item : registered_items(bus)) listed = listed || item.ends_with(std::string("@") + kItemPath);
  }
  EXPECT_TRUE(listed) << "the watcher lists the item by its connection and path";
  EXPECT_GT(layout_reads, 0) << "the extension read the menu";
  // The extension's drop came about a second after registering.
  pump(3s);
  EXPECT_EQ(dropped, 0) << "the extension dropped the item";
  const auto items = registered_items(bus);
  EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const std::string& i) {
    return i.ends_with(std::string("@") + kItemPath);
  })) << "still listed after three seconds";
  EXPECT_GE(light_pixels_in_top_bar(desktop->display()) - light_before, 40) << "the icon's light sheet in the bar";
  const std::string err = agent.err();
  const size_t console = err.rfind("menu on the console"), panel = err.rfind("menu in the panel");
  EXPECT_TRUE(panel != std::string::npos && (console == std::string::npos || console < panel)) << err;

  sd_bus_slot_unref(reads_slot);
  sd_bus_slot_unref(dropped_slot);
  sd_bus_flush_close_unref(bus);
  sd_bus_close_unref(monitor);
  desktop->end(gnome_shell);
}

// GNOME Shell's extension closes an expanded submenu on any new layout of
// the menu. With "Issue receipt for…" expanded, a saved document changes
// the counts in place and the submenu stays expanded; the document's row
// comes once the menu is closed.
TEST(GnomeShellTray, AnExpandedSubmenuStaysOpenWhenADocumentIsSaved) {
  if (!gnome_shell_installed()) GTEST_SKIP() << "gnome-shell and gnome-shell-extension-appindicator are not installed";
  std::string why;
  auto desktop = testing::DesktopSession::start({true, false, false}, &why);
  ASSERT_NE(desktop, nullptr) << why;
  testing::PrivateBus system_bus;
  const fs::path home = desktop->home();
  const pid_t gnome_shell = start_gnome_shell(*desktop, system_bus);
  ASSERT_GT(gnome_shell, 0);
  sd_bus* bus = testing::connect_bus(desktop->bus_address());
  ASSERT_TRUE(testing::eventually([&] { return name_has_owner(bus, "org.kde.StatusNotifierWatcher"); }, 90s));

  // What the extension tells the menu (Event: "opened", "closed") and what
  // the menu tells it (its signals), as a monitor of the bus sees them.
  std::vector<std::string> seen;
  sd_bus* calls =
      monitor_of(desktop->bus_address(), "type='method_call',interface='com.canonical.dbusmenu',member='Event'");
  sd_bus* signals = monitor_of(desktop->bus_address(), "type='signal',interface='com.canonical.dbusmenu'");
  ASSERT_TRUE(calls && signals);
  auto record = [](sd_bus_message* m, void* u, sd_bus_error*) {
    auto& out = *static_cast<std::vector<std::string>*>(u);
    int32_t id = 0;
    const char* type = "";
    if (sd_bus_message_is_method_call(m, nullptr, "Event") && sd_bus_message_read(m, "is", &id, &type) >= 0) {
      out.push_back(fmt::format("{} {}", type, id));
    } else if (sd_bus_message_is_signal(m, "com.canonical.dbusmenu", nullptr)) {
      out.push_back(sd_bus_message_get_member(m));
    }
    return 1;  // taken: sd-bus would answer a call it sees with an error, and a monitor that sends is cut off
  };
  sd_bus_slot *calls_slot = nullptr, *signals_slot = nullptr;
  ASSERT_GE(sd_bus_add_filter(calls, &calls_slot, record, &seen), 0);
  ASSERT_GE(sd_bus_add_filter(signals, &signals_slot, record, &seen), 0);
  auto pump = [&](std::chrono::milliseconds for_) {
    const auto until = std::chrono::steady_clock::now() + for_;
    do {
      while (sd_bus_process(calls, nullptr) > 0 || sd_bus_process(signals, nullptr) > 0) {
      }
      sd_bus_wait(calls, 20000);
    } while (std::chrono::steady_clock::now() < until);
  };
  auto saw = [&](const std::string& what, std::chrono::milliseconds within = 10s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::find(seen.begin(), seen.end(), what) == seen.end() && std::chrono::steady_clock::now() < until)
      pump(50ms);
    return std::find(seen.begin(), seen.end(), what) != seen.end();
  };
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return testing::run_tool(*desktop, std::move(args));
  };

  // The bar drawn, before the icon comes.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::vector<bool> light = light_in_top_bar(desktop->display());
        return std::count(light.begin(), light.end(), true) > 0;
      },
      30s));
  std::this_thread::sleep_for(2s);
  const std::vector<bool> bar = light_in_top_bar(desktop->display());

  testing::prepare_agent_home(home);
  const IdentityCertificate cert = testing::live_certificate(public_key_b64(testing::process_test_key()));
  testing::spit(home / ".local/share/Corvane/identity.json", identity_certificate_to_json_pretty(cert));
  testing::AgentProcess agent(kAgent, home, "UTC", testing::agent_env(*desktop, home));
  ASSERT_TRUE(agent.wait_stderr("tray: registered with the StatusNotifierWatcher — menu in the panel", 30s))
      << agent.err();
  testing::spit(home / "Documents/brief.txt", "brief");
  ASSERT_TRUE(agent.wait_stderr("file_save", 20s)) << agent.err();
  // The icon: the light sheet that came into the right end of the bar.
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(testing::eventually([&] { return (icon = new_light_spot(desktop->display(), bar)).has_value(); }, 30s));
  const std::string service = fmt::format("org.kde.StatusNotifierItem-{}-1", agent.pid());
  auto layout = testing::get_layout(bus, service);
  ASSERT_TRUE(layout);
  const testing::LayoutItem* issue = testing::find_label(layout->second, "Issue receipt for…");
  ASSERT_NE(issue, nullptr);
  const std::string issue_opened = fmt::format("opened {}", issue->id),
                    issue_closed = fmt::format("closed {}", issue->id);

  // Down to "Issue receipt for…" and into it; keys that come while the menu
  // still slides open are lost, and then the menu is opened again.
  bool expanded = false;
  for (int attempt = 0; attempt < 3 && !expanded; ++attempt) {
    seen.clear();
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(icon->first), std::to_string(icon->second), "click", "1"}));
    ASSERT_TRUE(saw("opened 0")) << "a left click opens the menu";
    pump(500ms);
    ASSERT_TRUE(xdotool({"key", "--delay", "200", "Down", "Right"}));
    expanded = saw(issue_opened, 3s);
    if (!expanded) {
      ASSERT_TRUE(xdotool({"key", "Escape"}));
      ASSERT_TRUE(saw("closed 0"));
    }
  }
  ASSERT_TRUE(expanded) << fmt::format("{}", fmt::join(seen, ", "));

  seen.clear();
  testing::spit(home / "Documents/memo.txt", "memo");
  ASSERT_TRUE(saw("ItemsPropertiesUpdated")) << "the counts, in place";
  pump(2s);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), issue_closed), 0) << fmt::format("{}", fmt::join(seen, ", "));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "LayoutUpdated"), 0) << "no new layout while the menu is open";

  ASSERT_TRUE(xdotool({"key", "Escape"}));
  EXPECT_TRUE(saw("LayoutUpdated")) << "the document's row, once the menu is closed: "
                                    << fmt::format("{}", fmt::join(seen, ", "));
  std::string rows;
  testing::render_layout(*testing::find_label(testing::get_layout(bus, service)->second, "Issue receipt for…"), 0,
                         rows);
  EXPECT_EQ(rows, "memo.txt\nbrief.txt\n----\nWhole day (2 events)\n");

  sd_bus_slot_unref(calls_slot);
  sd_bus_slot_unref(signals_slot);
  sd_bus_close_unref(calls);
  sd_bus_close_unref(signals);
  sd_bus_flush_close_unref(bus);
  desktop->end(gnome_shell);
}

}  // namespace
}  // namespace corvane
