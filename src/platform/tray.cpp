#include "platform/tray.h"

#include "base/diag.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace corvane {

MenuEventQueue::MenuEventQueue() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void MenuEventQueue::push(std::string id) {
  {
    std::lock_guard lock(mu_);
    if (ids_.size() >= kMaxQueuedClicks || std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return;
    if (id == last_taken_ && std::chrono::steady_clock::now() - taken_at_ < kRepeatWindow) return;
    ids_.push_back(std::move(id));
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

std::optional<std::string> MenuEventQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (ids_.empty()) return std::nullopt;
  std::string id = std::move(ids_.front());
  ids_.pop_front();
  last_taken_ = id;
  taken_at_ = std::chrono::steady_clock::now();
  return id;
}

void MenuEventQueue::wait_until(std::chrono::steady_clock::time_point deadline) { wait_until(deadline, {}); }

void MenuEventQueue::wait_until(std::chrono::steady_clock::time_point deadline, std::span<pollfd> also) {
  uint64_t count;
  {
    std::lock_guard lock(mu_);
    if (!ids_.empty()) {
      (void)!::read(wake_fd_.get(), &count, sizeof count);  // its wake-up is spent here
      return;
    }
  }
  // A push after the check above leaves the eventfd readable, so poll
  // returns at once.
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // No allocation on the idle path: a few descriptors at most.
    std::array<pollfd, 8> fds;
    const size_t extra = std::min(also.size(), fds.size() - 1);
    fds[0] = pollfd{wake_fd_.get(), POLLIN, 0};
    std::copy_n(also.begin(), extra, fds.begin() + 1);
    int rc = ::ppoll(fds.data(), extra + 1, &timeout, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0) {
      if (fds[0].revents) (void)!::read(wake_fd_.get(), &count, sizeof count);  // non-blocking; the clicks stay queued
      for (size_t i = 0; i < extra; ++i) also[i].revents = fds[i + 1].revents;
    }
    return;
  }
}

Result<std::string> TrayToolkit::item_id(const std::string& key) {
  if (auto it = next_ids_.find(key); it != next_ids_.end()) return it->second;
  if (auto it = ids_.find(key); it != ids_.end()) return next_ids_.emplace(key, it->second).first->second;
  auto id = new_item_id();
  if (!id) return id;
  return next_ids_.emplace(key, std::move(*id)).first->second;
}

void TrayToolkit::finish_menu() {
  ids_ = std::move(next_ids_);
  next_ids_.clear();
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
    append_one_line(out, item.id);
    out += ' ';
    append_one_line(out, item.text);  // a file name with a line feed must not forge menu lines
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
