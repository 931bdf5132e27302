#include "platform/freedesktop/menu_ids.h"

namespace corvane {

std::string MenuIds::key(const MenuItem& item, const std::string& parent_key, size_t index) {
  if (item.kind != MenuItem::Kind::separator) return item.id;
  // Ids never hold a control character, so these keys cannot clash.
  return "\x1f" + parent_key + "\x1f" + std::to_string(index);
}

void MenuIds::walk(const Menu& items, const std::string& parent_key) {
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    std::string k = key(item, parent_key, i);
    int32_t n;
    if (auto it = numbers_.find(k); it != numbers_.end()) {
      n = it->second;
    } else {
      n = next_++;
    }
    next_numbers_[k] = n;
    items_[n] = &item;
    if (item.kind == MenuItem::Kind::submenu) walk(item.items, k);
  }
}

void MenuIds::update(const Menu& menu) {
  next_numbers_.clear();
  items_.clear();
  walk(menu, "");
  numbers_.swap(next_numbers_);
}

int32_t MenuIds::number(const std::string& key) const {
  auto it = numbers_.find(key);
  return it == numbers_.end() ? -1 : it->second;
}

const MenuItem* MenuIds::item(int32_t number) const {
  auto it = items_.find(number);
  return it == items_.end() ? nullptr : it->second;
}

}  // namespace corvane
