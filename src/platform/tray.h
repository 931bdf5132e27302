// The status-bar toolkit: the menu as data, the tray item, the process-wide
// queue of menu clicks and the application's event loop.
//
// Everything here is used from the main thread only, except
// MenuEventQueue::push, which any thread may call.
#pragma once

#include "base/error.h"
#include "base/file_io.h"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane {

struct MenuItem {
  enum class Kind { item, separator, submenu };
  Kind kind = Kind::item;
  std::string id;  // assigned by the toolkit; empty for separators
  std::string text;
  bool enabled = true;
  std::vector<MenuItem> items;  // a submenu's items
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
using Menu = std::vector<MenuItem>;

// An RGBA image, rows top to bottom.
struct TrayIcon {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Clicks by item id, in the order they came; push never blocks. Any client
// of a tray protocol may click, so the queue is bounded: a click on an item
// already waiting, or on the item taken last within kRepeatWindow (one tick
// of the loop), is the same click again and is dropped, and so is a click
// while kMaxQueuedClicks wait. Waiting is one poll on an eventfd, so an idle
// loop costs a single system call per wake-up.
class MenuEventQueue {
 public:
  static constexpr size_t kMaxQueuedClicks = 32;
  static constexpr std::chrono::milliseconds kRepeatWindow{250};

  MenuEventQueue();
  MenuEventQueue(const MenuEventQueue&) = delete;
  MenuEventQueue& operator=(const MenuEventQueue&) = delete;

  void push(std::string id);
  std::optional<std::string> try_pop();
  // Blocks until a click is waiting or the deadline passes.
  void wait_until(std::chrono::steady_clock::time_point deadline);
  // The same, also ending when one of `also` is ready (its revents set), so
  // a toolkit's own connection shares the one wait.
  void wait_until(std::chrono::steady_clock::time_point deadline, std::span<pollfd> also);

 private:
  std::mutex mu_;
  std::deque<std::string> ids_;
  std::string last_taken_;
  std::chrono::steady_clock::time_point taken_at_{};
  UniqueFd wake_fd_;  // readable while a click may be waiting
};

// The queue the toolkit delivers every click to, created on first use.
MenuEventQueue& process_menu_events();

// What the loop's handler asks for after each wake-up.
class LoopControl {
 public:
  void wait_until(std::chrono::steady_clock::time_point t) {
    deadline_ = t;
    exit_ = false;
  }
  void exit() { exit_ = true; }
  bool exit_requested() const { return exit_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_{};
  bool exit_ = false;
};

// Item ids. The toolkit hands out ids (new_item_id) and delivers a click as
// the id of the clicked item; to the toolkit an id is an opaque string.
// An item keeps its id from one menu to the next for as long as it stands:
// the agent names each item with a key of its own (what the item does or
// shows) and item_id gives the same id for the same key as in the menu
// built before. So set_menu may get items whose ids were in earlier menus,
// always for the same item, and a click made on an older menu still names
// that item when it stands in the new one. An id that left the menu is not
// given again. A toolkit implements only new_item_id; item_id and
// finish_menu are built on it here.
class TrayToolkit {
 public:
  virtual ~TrayToolkit() = default;
  // A fresh item id, unique within the process, for an item about to be
  // added; fails with the toolkit's message when no item can be added.
  virtual Result<std::string> new_item_id() = 0;
  // Shows the status-bar item with its (template) image, tooltip and menu.
  virtual Status create_tray(const TrayIcon& icon, std::string_view tooltip, const Menu& menu) = 0;
  // Replaces the item's whole menu.
  virtual void set_menu(const Menu& menu) = 0;
  // Calls on_wake at once and after every wake-up (its deadline reached or
  // a click queued) until on_wake asks to exit; a deadline already passed
  // wakes it again at once. Main thread only.
  virtual void run(const std::function<void(LoopControl&)>& on_wake) = 0;
  virtual MenuEventQueue& menu_events() { return process_menu_events(); }

  // The id of the item named key (unique within a menu) in the menu being
  // built: its id in the menu built before, else a fresh one from
  // new_item_id (whose error it returns). finish_menu ends a build that
  // succeeded: keys not asked for in it are forgotten, so their ids are
  // never given again.
  Result<std::string> item_id(const std::string& key);
  void finish_menu();

 private:
  std::unordered_map<std::string, std::string> ids_;       // key → id, the last finished menu
  std::unordered_map<std::string, std::string> next_ids_;  // the menu being built
};

// The menu as the console tray prints it: one line an item, id first, then
// the text (control characters escaped as in the diagnostics), " (disabled)"
// for disabled items, "----" for separators and a submenu's items indented
// by two blanks; framed by "-- menu --" and "-- end --".
std::string render_menu_text(const Menu& menu);

// The item whose text equals `text`, searched depth first; nullptr if none.
const MenuItem* find_menu_item(const Menu& menu, std::string_view text);

}  // namespace corvane
