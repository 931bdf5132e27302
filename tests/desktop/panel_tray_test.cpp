// The real corvane-agent, enrolled, in the status notifier trays of the
// panels the suite can run, on a private X server with a window manager:
// Xfce's (xfce4-panel, GTK with libdbusmenu), LXQt's (lxqt-panel, Qt) and
// Cinnamon's watcher (xapp-sn-watcher). Which click opens the menu, and an
// open submenu while a document is saved. The menus are override-redirect
// windows; what they show is read back from the screen.
#include "agent/agent_process.h"
#include "agent/receipt_check.h"
#include "agent/signing_key.h"
#include "desktop/desktop_session.h"
#include "desktop/desktop_tools.h"
#include "platform/bus_peers.h"
#include "receipts/identity.h"

#include <gtest/gtest.h>

// After gtest, whose names Xlib's None macro would take.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kAgent = CORVANE_AGENT_EXE;
const std::string kPanelLine = "[corvane-agent] tray: registered with the StatusNotifierWatcher — menu in the panel\n";

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

class Screen {
 public:
  // Windows come and go between a query and a look at one, which Xlib's
  // own error handler would end the test for.
  explicit Screen(const std::string& display)
      : d_(XOpenDisplay(display.c_str())), old_handler_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~Screen() {
    if (d_) XCloseDisplay(d_);
    XSetErrorHandler(old_handler_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return d_ != nullptr; }

  // The menus on the screen, bottom to top: mapped override-redirect
  // windows larger than a tooltip.
  std::vector<Box> menus() {
    std::vector<Box> out;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root_return, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable && a.override_redirect &&
          a.width >= 80 && a.height >= 40) {
        out.push_back({a.x, a.y, a.width, a.height});
      }
    }
    if (children) XFree(children);
    return out;
  }

  // Pixels of box darker than mid grey: the text a menu shows.
  int dark_pixels(const Box& b) {
    int dark = 0;
    each_pixel(b, [&](int, int, unsigned long p) {
      if (((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255) < 3 * 128) ++dark;
    });
    return dark;
  }

  // The middle of what differs from the background in the panel's strip at
  // the top of the screen: the one item in the panel's tray.
  std::optional<std::pair<int, int>> item_in_strip(int height, int width = 200) {
    const Box strip{0, 0, width, height};
    unsigned long background = 0;
    bool first = true;
    int left = width, right = -1, top = height, bottom = -1;
    each_pixel(strip, [&](int x, int y, unsigned long p) {
      if (first) {
        background = p;  // the top left corner
        first = false;
      } else if (p != background) {
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
    });
    if (right < 0 || right - left > 64) return std::nullopt;
    return std::make_pair((left + right) / 2, (top + bottom) / 2);
  }

 private:
  void each_pixel(const Box& b, const std::function<void(int, int, unsigned long)>& f) {
    XImage* image = XGetImage(d_, DefaultRootWindow(d_), b.x, b.y, b.w, b.h, AllPlanes, ZPixmap);
    if (!image) return;
    for (int y = 0; y < b.h; ++y)
      for (int x = 0; x < b.w; ++x) f(x, y, XGetPixel(image, x, y));
    XDestroyImage(image);
  }

  Display* d_;
  XErrorHandler old_handler_;
};

class PanelTray : public ::testing::Test {
 protected:
  // A desktop with an enrolled agent in the home the panel runs in.
  void start_desktop() {
    std::string why;
    desktop_ = testing::DesktopSession::start({true, true, false}, &why);
    ASSERT_NE(desktop_, nullptr) << why;
    home_ = desktop_->home();
    testing::prepare_agent_home(home_);
    const IdentityCertificate cert = testing::live_certificate(public_key_b64(testing::process_test_key()));
    testing::spit(home_ / ".local/share/Corvane/identity.json", identity_certificate_to_json_pretty(cert));
    screen_.emplace(desktop_->display());
    ASSERT_TRUE(screen_->ok());
  }
  void start_agent() {
    agent_.emplace(kAgent, home_, "UTC", testing::agent_env(*desktop_, home_));
    ASSERT_TRUE(agent_->wait_stderr(kPanelLine, 30s)) << agent_->err();
  }
  void find_icon(int strip_height) {
    ASSERT_TRUE(testing::eventually([&] { return (icon_ = screen_->item_in_strip(strip_height)).has_value(); }, 20s))
        << "the icon in the panel";
  }
  void save(const std::string& name) {
    const size_t saves = count(agent_->err(), "file_save");
    testing::spit(home_ / "Documents" / name, name);
    ASSERT_TRUE(testing::eventually([&] { return count(agent_->err(), "file_save") > saves; })) << agent_->err();
  }
  bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return testing::run_tool(*desktop_, std::move(args));
  }
  void click_icon(int button) {
    ASSERT_TRUE(xdotool(
        {"mousemove", std::to_string(icon_->first), std::to_string(icon_->second), "click", std::to_string(button)}));
  }
  bool menus_become(size_t n, std::chrono::milliseconds within = 10s) {
    return testing::eventually([&] { return screen_->menus().size() == n; }, within);
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<testing::DesktopSession> desktop_;
  fs::path home_;
  std::optional<Screen> screen_;
  std::optional<testing::AgentProcess> agent_;
  std::optional<std::pair<int, int>> icon_;
};

const char* kXfcePanel = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
const char* kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

// Xfce's panel opens an item's menu on a left click when the item says it
// is a menu. A GTK menu that grows while open is left blank, so an open
// submenu gets a saved document's counts in place and its row when it
// next opens.
TEST_F(PanelTray, XfceOpensTheMenuOnALeftClickAndAnOpenSubmenuStaysWhole) {
  if (::access("/usr/bin/xfce4-panel", X_OK) != 0 || ::access(kXfconfd, X_OK) != 0)
    GTEST_SKIP() << "xfce4-panel is not installed";
  start_desktop();
  testing::spit(home_ / ".config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml", kXfcePanel);
  // The panel's settings service; this bus starts nothing on demand.
  ASSERT_GT(desktop_->spawn({kXfconfd}), 0);
  sd_bus* bus = testing::connect_bus(desktop_->bus_address());
  ASSERT_TRUE(testing::eventually([&] {
    return sd_bus_call_method(bus, "org.xfce.Xfconf", "/org/xfce/Xfconf", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                              nullptr, "") >= 0;
  }));
  sd_bus_flush_close_unref(bus);
  ASSERT_GT(desktop_->spawn({"xfce4-panel"}), 0);
  start_agent();
  find_icon(30);
  save("brief.txt");

  click_icon(1);
  ASSERT_TRUE(menus_become(1)) << "a left click opens the menu";
  // Down to "Issue receipt for…" (the lines above it are not clickable),
  // and into its submenu.
  ASSERT_TRUE(xdotool({"key", "Down", "Right"}));
  ASSERT_TRUE(menus_become(2)) << "the submenu opens";
  const Box submenu = screen_->menus().back();
  const int text = screen_->dark_pixels(submenu);
  EXPECT_GT(text, 100) << "the document and the whole day";

  save("memo.txt");
  // Watched while the host draws what it was told: the submenu stays open
  // with its size and its rows.
  size_t fewest_menus = 2;
  int least_text = text, height = submenu.h;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    const auto shown = screen_->menus();
    fewest_menus = std::min(fewest_menus, shown.size());
    if (shown.size() == 2) {
      least_text = std::min(least_text, screen_->dark_pixels(shown.back()));
      if (shown.back().h != submenu.h) height = shown.back().h;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(fewest_menus, 2u) << "the submenu stayed open";
  EXPECT_EQ(height, submenu.h);
  EXPECT_GT(least_text, text / 2) << "the submenu was never blank";

  // Closed and opened again: the new document's row is there.
  ASSERT_TRUE(xdotool({"key", "Escape", "Escape"}));
  ASSERT_TRUE(menus_become(0));
  click_icon(1);
  ASSERT_TRUE(menus_become(1));
  ASSERT_TRUE(xdotool({"key", "Down", "Right"}));
  ASSERT_TRUE(menus_become(2));
  EXPECT_GT(screen_->menus().back().h, submenu.h) << "a row more";
}

const char* kLxqtPanel = R"([General]
__userfile__=true

[panel1]
alignment=-1
plugins=statusnotifier
position=Top
panelSize=32
iconSize=22
width=100
width-percent=true

[statusnotifier]
alignment=Left
type=statusnotifier
)";

// LXQt's panel calls Activate on a left click and shows nothing whatever
// the answer; its right click opens the menu.
TEST_F(PanelTray, LxqtOpensTheMenuOnTheRightClick) {
  if (::access("/usr/bin/lxqt-panel", X_OK) != 0) GTEST_SKIP() << "lxqt-panel is not installed";
  start_desktop();
  testing::spit(home_ / ".config/lxqt/panel.conf", kLxqtPanel);
  ASSERT_GT(desktop_->spawn({"lxqt-panel"}, {"QT_QPA_PLATFORM=xcb"}), 0);
  start_agent();
  find_icon(32);

  click_icon(1);
  EXPECT_FALSE(menus_become(1, 1500ms)) << "the left click shows nothing";
  click_icon(3);
  EXPECT_TRUE(menus_become(1)) << "the right click opens the menu";
}

const char* kXappWatcher = "/usr/libexec/xapps/sn-watcher/xapp-sn-watcher";

// Cinnamon's tray: xapp-sn-watcher takes the item and shows it as an
// XApp status icon, which Cinnamon's applet draws and passes clicks to over
// the bus. The watcher opens the menu on a left click for items at
// libappindicator's path, and calls Activate for all others. The applet is
// stood in for by the test: it owns a status icon monitor's name and
// clicks the icon.
TEST_F(PanelTray, CinnamonsTrayOpensTheMenuOnALeftClick) {
  if (::access(kXappWatcher, X_OK) != 0) GTEST_SKIP() << "xapp-sn-watcher is not installed";
  start_desktop();
  sd_bus* applet = testing::connect_bus(desktop_->bus_address());
  ASSERT_GE(sd_bus_request_name(applet, "org.x.StatusIconMonitor.cinnamon_0", 0), 0);
  ASSERT_GT(desktop_->spawn({kXappWatcher}, {"XDG_CURRENT_DESKTOP=X-Cinnamon"}), 0);
  start_agent();
  // The status icon the watcher made of the item.
  std::string icon;
  ASSERT_TRUE(testing::eventually([&] {
    char** names = nullptr;
    if (sd_bus_list_names(applet, &names, nullptr) < 0) return false;
    for (char** n = names; n && *n; ++n) {
      if (std::string_view(*n).starts_with("org.x.StatusIcon.")) icon = *n;
      free(*n);
    }
    free(names);
    return !icon.empty();
  }));
  // The watcher sets the icon's image after making its menu, and reads the
  // menu's rows a moment later. A click before then pops up an empty menu
  // that holds the pointer, so a click that shows nothing is let go with
  // Escape and made again.
  ASSERT_TRUE(testing::eventually([&] {
    const std::string image =
        testing::string_property(applet, icon, "/org/x/StatusIcon/Icon", "org.x.StatusIcon", "IconName");
    return !image.empty() && image != "<error>";
  }));
  auto left_click = [&] {
    for (const char* method : {"ButtonPress", "ButtonRelease"}) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      EXPECT_GE(sd_bus_call_method(applet, icon.c_str(), "/org/x/StatusIcon/Icon", "org.x.StatusIcon", method, &error,
                                   nullptr, "iiuui", 100, 30, 1u, 0u, 0),
                0)
          << method << ": " << (error.message ? error.message : "");
      sd_bus_error_free(&error);
    }
    if (menus_become(1, 2s)) return true;
    EXPECT_TRUE(xdotool({"key", "Escape"}));
    return false;
  };
  EXPECT_TRUE(testing::eventually(left_click, 15s)) << "a left click opens the menu";
  sd_bus_flush_close_unref(applet);
}

}  // namespace
}  // namespace corvane
