// The status-bar toolkit of a freedesktop desktop: a StatusNotifierItem on
// the session bus (org.kde.StatusNotifierItem.xml beside this file) with
// its menu exported by DBusMenuExporter, and the console tray whenever no
// tray host takes the item.
//
// The item registers with the StatusNotifierWatcher by its object path
// (the watcher takes the bus name from the call), after reading the
// watcher's ProtocolVersion. One line says where the menu is: in the panel
// once the watcher took the item, else on the console and why. A watcher
// that has not answered within kRegisterTimeout leaves the menu on the
// console until its answer comes; a watcher that appears later gets the
// registration; a watcher that goes away sends the menu back to the
// console. A lost session bus is connected again with back-off and the
// item registered again. Standard input clicks only while the menu is on
// the console. Started from the desktop (no terminal on the console's
// descriptors), a run with no tray host after kTrayHostWait says so once in
// a notification. Clicks of either kind go to the process's menu event
// queue; the loop waits on the queue and the bus connection together.
// Main thread only.
#pragma once

#include "platform/console/console_tray.h"
#include "platform/freedesktop/dbus_menu_exporter.h"
#include "platform/freedesktop/desktop_notifier.h"
#include "platform/freedesktop/installed_icon.h"
#include "platform/freedesktop/session_bus.h"
#include "platform/tray.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sd_bus_slot;
struct sd_bus_message;

namespace corvane {

// How long the watcher may take to answer a registration before the menu
// goes to the console, and how long a run started from the desktop waits
// for a tray host before its notification.
inline constexpr std::chrono::seconds kRegisterTimeout{5};
inline constexpr std::chrono::seconds kTrayHostWait{5};

struct DesktopTrayOptions {
  int in_fd = 0;  // the console tray's (see ConsoleTray)
  int out_fd = 1;
  DesktopNotifier* notifier = nullptr;  // says that no tray host came; gets the tray's icon
  std::optional<InstalledIcon> installed_icon;
  std::chrono::milliseconds register_timeout = kRegisterTimeout;
  std::chrono::milliseconds tray_host_wait = kTrayHostWait;
  std::chrono::milliseconds click_grace = kClickGrace;  // see DBusMenuExporter
};

class DesktopTray : public TrayToolkit {
  static DesktopTrayOptions console_fds(int in_fd, int out_fd) {
    DesktopTrayOptions o;
    o.in_fd = in_fd;
    o.out_fd = out_fd;
    return o;
  }

 public:
  DesktopTray(SessionBus& bus, DesktopTrayOptions options);
  explicit DesktopTray(SessionBus& bus, int in_fd = 0, int out_fd = 1) : DesktopTray(bus, console_fds(in_fd, out_fd)) {}
  ~DesktopTray() override;
  DesktopTray(const DesktopTray&) = delete;
  DesktopTray& operator=(const DesktopTray&) = delete;

  Result<std::string> new_item_id() override;
  Status create_tray(const TrayIcon& icon, std::string_view tooltip, const Menu& menu) override;
  void set_menu(const Menu& menu) override;
  void run(const std::function<void(LoopControl&)>& on_wake) override;

  // Where the menu is shown now.
  enum class Shown { nowhere, console, registering, panel };
  Shown shown() const { return shown_; }
  // The menu last set; any thread.
  Menu current_menu() const { return menu_.current_menu(); }

  // Handlers of the exported item (public for the C vtable).
  struct Handlers;

 private:
  void attach(sd_bus* bus);
  void register_item();
  void on_protocol_version(sd_bus_message* reply);
  void on_registered(sd_bus_message* reply);
  void on_watcher_owner(const char* new_owner);
  void check_timers();
  void to_panel();
  void to_console(std::string_view why);
  void drop_slots();

  SessionBus& bus_;
  DesktopTrayOptions options_;
  ConsoleTray console_;
  DBusMenuExporter menu_;
  bool console_started_ = false;
  bool from_terminal_ = false;
  bool host_notice_due_ = false;
  bool version_said_ = false;
  Shown shown_ = Shown::nowhere;
  uint64_t attached_generation_ = 0;
  std::chrono::steady_clock::time_point started_{}, register_started_{};

  std::vector<uint8_t> pixmap_;  // ARGB32, network byte order
  int32_t pixmap_width_ = 0, pixmap_height_ = 0;
  TrayIcon icon_;
  std::string tooltip_;

  std::string name_;  // the well-known name the item owns
  sd_bus_slot* item_slot_ = nullptr;
  sd_bus_slot* watch_slot_ = nullptr;
  sd_bus_slot* version_slot_ = nullptr;
  sd_bus_slot* register_slot_ = nullptr;
};

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Under the path libappindicator gives its items: Cinnamon's tray
// (xapp-sn-watcher) opens the menu on a left click only for items there,
// and calls Activate for all others. Other hosts take any path.
inline constexpr const char* kItemPath = "/org/ayatana/NotificationItem/corvane";
inline constexpr const char* kMenuPath = "/MenuBar";
// The watcher protocol this item speaks.
inline constexpr int32_t kWatcherProtocolVersion = 0;
// How long a registration's answer is waited for at all.
inline constexpr std::chrono::seconds kRegisterAnswerLimit{120};
// The longest watcher error text a diagnostic quotes.
inline constexpr size_t kMaxQuotedError = 160;

// An RGBA image as one ARGB32 pixmap in network byte order.
std::vector<uint8_t> argb32_pixmap(const TrayIcon& icon);

// text cut to at most max bytes on a UTF-8 character boundary, "…" marking
// a cut.
std::string cut_text(std::string_view text, size_t max);

}  // namespace corvane
