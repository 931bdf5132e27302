// The status-bar toolkit of a freedesktop desktop: a StatusNotifierItem on
// the session bus with its menu exported over the D-Bus menu protocol, and
// the console tray whenever no tray host takes the item.
//
// The item registers with the StatusNotifierWatcher when there is one; with
// none (or no session bus) the menu goes to the console and one line says
// so. A watcher that appears later gets the registration; a watcher or bus
// that goes away sends the menu back to the console, said once. Clicks of
// either kind go to the process's menu event queue. The loop waits on the
// queue and the bus connection together. Main thread only.
#pragma once

#include "platform/console/console_tray.h"
#include "platform/freedesktop/menu_ids.h"
#include "platform/freedesktop/session_bus.h"
#include "platform/tray.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sd_bus_slot;
struct sd_bus_message;

namespace corvane {

class DesktopTray : public TrayToolkit {
 public:
  // in_fd, out_fd: the console tray's (see ConsoleTray).
  explicit DesktopTray(SessionBus& bus, int in_fd = 0, int out_fd = 1);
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
  Menu current_menu() const;

  // Handlers of the exported objects (public for the C vtables).
  struct Handlers;

 private:
  bool export_objects(sd_bus* bus);
  void register_item();
  void on_registered(sd_bus_message* reply);
  void on_watcher_owner(const char* new_owner);
  void to_console(std::string_view why);
  void drop_slots();
  void emit_layout_updated();

  SessionBus& bus_;
  ConsoleTray console_;
  bool console_started_ = false;
  Shown shown_ = Shown::nowhere;

  std::vector<uint8_t> pixmap_;  // ARGB32, network byte order
  int32_t pixmap_width_ = 0, pixmap_height_ = 0;
  TrayIcon icon_;
  std::string tooltip_;
  mutable std::mutex menu_mu_;  // menu_ is read by other threads
  Menu menu_;
  MenuIds ids_;
  uint32_t revision_ = 1;

  std::string name_;  // the well-known name the item owns
  sd_bus_slot* item_slot_ = nullptr;
  sd_bus_slot* menu_slot_ = nullptr;
  sd_bus_slot* watch_slot_ = nullptr;
  sd_bus_slot* register_slot_ = nullptr;
};

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// How long the watcher may take to answer a registration.
inline constexpr std::chrono::seconds kRegisterTimeout{5};

// A menu text as a D-Bus menu label: underscores doubled, since a single one
// marks the access key there.
std::string dbus_menu_label(std::string_view text);

// An RGBA image as one ARGB32 pixmap in network byte order.
std::vector<uint8_t> argb32_pixmap(const TrayIcon& icon);

}  // namespace corvane
