// The menu's rows as a D-Bus menu host is shown them, each with the int32
// number the protocol names it by (0 is the root).
//
// A new menu is laid onto the rows level by level, in order and kind by
// kind (item, separator, submenu), with as many rows kept as can be: a row
// takes the item at its place, so a list whose length stays (six recent
// documents, the newest first) changes only labels in place, and rows come
// or go only where the number of items changes. Of equally good layings the
// one where rows keep the items they showed wins. A number is never given
// again once its row went.
//
// While a host shows the menu, a laying may be made without reshaping: rows
// then neither come nor go (GTK hosts leave a menu that grows while open
// blank, GNOME Shell closes an open submenu on any new layout); a row whose
// item left is disabled and new items wait for the next reshaping laying.
#pragma once

#include "platform/tray.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace corvane {

class MenuRows {
 public:
  // One row's properties as the protocol names them, by name.
  using Props = std::map<std::string, std::variant<std::string, bool>>;
  struct Row {
    MenuItem::Kind kind = MenuItem::Kind::submenu;
    std::string id;  // the toolkit id of the item shown; empty for separators and the root
    Props props;
    std::vector<int32_t> children;  // the root's and a submenu's
    int32_t parent = -1;
    bool left = false;  // its item left the menu; waits for a reshaping laying
    // When the row last took another item; a click close after it may have
    // been aimed at the item shown before.
    std::chrono::steady_clock::time_point took_at{};
    bool doubt_said = false;  // a doubtful click on it was reported
  };
  // What a laying changed: the properties of rows that stayed (the names
  // given new values, and those gone), and the parents whose rows came,
  // went or moved, leaving out parents inside another of them.
  struct PropChange {
    Props updated;
    std::vector<std::string> removed;
  };
  struct Changes {
    std::map<int32_t, PropChange> props;
    std::vector<int32_t> layouts;
  };

  MenuRows();

  // Lays menu onto the rows at time now.
  Changes lay(const Menu& menu, bool reshape, std::chrono::steady_clock::time_point now);
  // Whether a laying without reshaping left something waiting.
  bool waiting() const { return waiting_; }
  const Row* row(int32_t number) const;
  const std::unordered_map<int32_t, Row>& rows() const { return rows_; }
  Row* mutable_row(int32_t number);

  // The properties an item is shown with.
  static Props props_of(const MenuItem& item);

 private:
  void lay_level(int32_t parent, const Menu& items, bool reshape, std::chrono::steady_clock::time_point now,
                 Changes& out);
  int32_t add_row(int32_t parent, const MenuItem& item, std::chrono::steady_clock::time_point now, Changes& out);
  void set_props(int32_t number, Props props, Changes& out);
  void drop_row(int32_t number, Changes& out);

  std::unordered_map<int32_t, Row> rows_;
  int32_t next_ = 1;
  bool waiting_ = false;
};

// For each of the items, the index of the row (of rows, by kind and the id
// shown) it takes, or -1 for a new row: kinds match in order, as many rows
// as can be are taken, and of those layings the one keeping most ids.
std::vector<int> lay_items(const std::vector<const MenuRows::Row*>& rows, const Menu& items);

// A menu text as a D-Bus menu label: underscores doubled, since a single one
// marks the access key there.
std::string dbus_menu_label(std::string_view text);

}  // namespace corvane
