#include "platform/tray.h"

namespace corvane {

void MenuEventQueue::push(std::string id) {
  {
    std::lock_guard lock(mu_);
    ids_.push_back(std::move(id));
  }
  cv_.notify_all();
}

std::optional<std::string> MenuEventQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (ids_.empty()) return std::nullopt;
  std::string id = std::move(ids_.front());
  ids_.pop_front();
  return id;
}

void MenuEventQueue::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !ids_.empty(); });
}

MenuEventQueue& process_menu_events() {
  static MenuEventQueue* queue = new MenuEventQueue;  // never destroyed: reader threads outlive main
  return *queue;
}

namespace {
void render_items(const Menu& items, int depth, std::string& out) {
  for (const auto& item : items) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
    if (item.kind == MenuItem::Kind::separator) {
      out += "----\n";
      continue;
    }
    out += item.id;
    out += ' ';
    out += item.text;
    if (!item.enabled) out += " (disabled)";
    out += '\n';
    if (item.kind == MenuItem::Kind::submenu) render_items(item.items, depth + 1, out);
  }
}
}  // namespace

std::string render_menu_text(const Menu& menu) {
  std::string out = "-- menu --\n";
  render_items(menu, 0, out);
  out += "-- end --\n";
  return out;
}

const MenuItem* find_menu_item(const Menu& menu, std::string_view text) {
  for (const auto& item : menu) {
    if (item.kind != MenuItem::Kind::separator && item.text == text) return &item;
    if (const MenuItem* found = find_menu_item(item.items, text)) return found;
  }
  return nullptr;
}

}  // namespace corvane
