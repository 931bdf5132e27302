// The tray's menu over the D-Bus menu protocol (com.canonical.dbusmenu, as
// described in com.canonical.dbusmenu.xml beside this file), served at one
// object path of a bus connection.
//
// Items are numbered by MenuIds, so a number keeps naming its item across
// rebuilds. A new menu is announced by what changed: ItemsPropertiesUpdated
// for items whose properties changed, LayoutUpdated(revision, parent) only
// for a parent whose children came, went or moved; a host can keep an open
// menu open and update it in place.
//
// Any client of the bus may call it, so every call is bounded by the
// menu's size, not by the caller's arguments: property-name lists and id
// lists are read once, names the menu does not have and ids beyond a bound
// are ignored, each id is answered once, and integer arguments are checked.
// Clicks on enabled items of the standing menu go to the click queue.
//
// Main thread only, except current_menu().
#pragma once

#include "platform/freedesktop/menu_ids.h"
#include "platform/tray.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct sd_bus;
struct sd_bus_slot;

namespace corvane {

class DBusMenuExporter {
 public:
  explicit DBusMenuExporter(MenuEventQueue& clicks) : clicks_(clicks) {}
  ~DBusMenuExporter();
  DBusMenuExporter(const DBusMenuExporter&) = delete;
  DBusMenuExporter& operator=(const DBusMenuExporter&) = delete;

  // Serves the menu on bus at path (replacing an earlier export); false when
  // the bus refuses the object.
  bool export_on(sd_bus* bus, const char* path);
  void unexport();

  // Replaces the menu and tells an exported menu's hosts what changed.
  void set_menu(const Menu& menu);
  // The menu last set; any thread.
  Menu current_menu() const;
  uint32_t revision() const { return revision_; }

  // The C entry points of the exported object (public for the vtable).
  struct Handlers;

 private:
  // One item's properties as the protocol names them, by name.
  using Props = std::map<std::string, std::variant<std::string, bool>>;
  struct Shape {
    std::unordered_map<int32_t, Props> props;                    // every item, the root (0) included
    std::unordered_map<int32_t, std::vector<int32_t>> children;  // the root and each submenu
    std::unordered_map<int32_t, int32_t> parent;
  };
  Shape shape_of(const Menu& menu) const;
  void announce(const Shape& before, const Shape& after);

  MenuEventQueue& clicks_;
  mutable std::mutex menu_mu_;  // menu_ is read by other threads
  Menu menu_;
  MenuIds ids_;
  Shape shape_;
  uint32_t revision_ = 1;
  sd_bus* bus_ = nullptr;
  const char* path_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
};

// A menu text as a D-Bus menu label: underscores doubled, since a single one
// marks the access key there.
std::string dbus_menu_label(std::string_view text);

// The most names of a property-name list and ids of an id list that a call
// looks at; the rest is ignored. Far more than any menu here has.
inline constexpr size_t kMaxListedNames = 64;
inline constexpr size_t kMaxListedIds = 4096;

}  // namespace corvane
