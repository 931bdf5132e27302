// The tray's menu over the D-Bus menu protocol (com.canonical.dbusmenu, as
// described in com.canonical.dbusmenu.xml beside this file), served at one
// object path of a bus connection.
//
// Items are shown as the rows of MenuRows (menu_ids.h): each new menu is
// laid onto the rows shown, so a list that keeps its length changes labels
// in place. A new menu is announced by what changed: ItemsPropertiesUpdated
// for rows whose properties changed, LayoutUpdated(revision, parent) only
// for a parent whose rows came, went or moved. While a host has the menu or
// one of its submenus open ("opened" events not yet "closed"), rows neither
// come nor go, so what it shows stays whole; that waits until the menu is
// closed, or until a host is about to show it anew (AboutToShow of the
// root).
//
// A click is the item its row shows. A row that took another item less than
// click_grace before a click may have shown the other one to the user, so
// such a click is not taken (and said once).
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

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_set>

struct sd_bus;
struct sd_bus_slot;

namespace corvane {

// How long after a row took another item a click on it is not taken: about
// a human reaction time, plus a busy host's time to draw the change.
inline constexpr std::chrono::milliseconds kClickGrace{1000};

class DBusMenuExporter {
 public:
  explicit DBusMenuExporter(MenuEventQueue& clicks, std::chrono::milliseconds click_grace = kClickGrace)
      : clicks_(clicks), click_grace_(click_grace) {}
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
  void announce(const MenuRows::Changes& changes);
  // Lays what waits onto the rows; true when rows came or went.
  bool reshape();
  void opened(int32_t number, bool open);

  MenuEventQueue& clicks_;
  std::chrono::milliseconds click_grace_;
  mutable std::mutex menu_mu_;  // menu_ is read by other threads
  Menu menu_;
  MenuRows rows_;
  std::unordered_set<int32_t> open_;  // the root and submenus a host said it opened
  uint32_t revision_ = 1;
  sd_bus* bus_ = nullptr;
  const char* path_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
};

// The most names of a property-name list and ids of an id list that a call
// looks at; the rest is ignored. Far more than any menu here has.
inline constexpr size_t kMaxListedNames = 64;
inline constexpr size_t kMaxListedIds = 4096;

}  // namespace corvane
