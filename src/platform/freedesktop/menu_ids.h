// The toolkit's text item ids as the int32 ids of the D-Bus menu protocol.
// A number stays with its item for as long as the item stands in the menu,
// across rebuilds, so a host's view of a replaced layout never points at a
// different item; numbers of items that left are never given again.
#pragma once

#include "platform/tray.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace corvane {

class MenuIds {
 public:
  // The menu now shown: its items keep their numbers, new ones get fresh
  // ones, and the numbers of items no longer in it are forgotten.
  void update(const Menu& menu);
  // The number of an item of the current menu (0 is the root); -1 if none.
  int32_t number(const std::string& key) const;
  // The item of the current menu with this number; nullptr for the root, an
  // unknown number or one of an item that left.
  const MenuItem* item(int32_t number) const;

  // The key of an item: its id, or for a separator (which has none) its
  // parent and position.
  static std::string key(const MenuItem& item, const std::string& parent_key, size_t index);

 private:
  void walk(const Menu& items, const std::string& parent_key);

  std::unordered_map<std::string, int32_t> numbers_;
  std::unordered_map<int32_t, const MenuItem*> items_;
  std::unordered_map<std::string, int32_t> next_numbers_;
  int32_t next_ = 1;
};

}  // namespace corvane
