// Fakes of the desktop services a headless machine lacks: pasteboard,
// paste access, key tap, the frontmost application, notifications and the
// status-bar toolkit. All are thread-safe where the real service is used
// from several threads.
#pragma once

#include "platform/frontmost.h"
#include "platform/key_tap.h"
#include "platform/notifier.h"
#include "platform/paste_access.h"
#include "platform/pasteboard.h"
#include "platform/tray.h"
#include "platform/x11/x11_key_tap.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

class FakePasteboard : public Pasteboard {
 public:
  PasteboardSnapshot pasteboard_snapshot() override {
    std::lock_guard lock(mu_);
    ++queries_;
    const PasteboardSnapshot now = now_;
    if (late_copy_) copy_locked(*std::exchange(late_copy_, std::nullopt));
    return now;
  }
  // A copy: the count moves on and the text has `len` code units.
  void copy(uint32_t len) {
    std::lock_guard lock(mu_);
    copy_locked(len);
  }
  // A copy that lands right after the next reading, before its reader
  // could ask anything more.
  void copy_after_next_reading(uint32_t len) {
    std::lock_guard lock(mu_);
    late_copy_ = len;
  }
  int queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  void copy_locked(uint32_t len) {
    ++now_.change_count;
    now_.text_length = len;
  }
  std::mutex mu_;
  PasteboardSnapshot now_;
  std::optional<uint32_t> late_copy_;
  int queries_ = 0;
};

class FakePasteAccess : public PasteAccess {
 public:
  bool is_granted(bool prompt) override {
    std::lock_guard lock(mu_);
    prompts.push_back(prompt);
    return trusted;
  }
  FocusReads read_focus() override {
    std::lock_guard lock(mu_);
    return focus;
  }
  void set_focus(FocusReads f) {
    std::lock_guard lock(mu_);
    focus = std::move(f);
  }
  void set_granted(bool t) {
    std::lock_guard lock(mu_);
    trusted = t;
  }
  std::vector<bool> prompt_calls() {
    std::lock_guard lock(mu_);
    return prompts;
  }

 private:
  std::mutex mu_;
  bool trusted = false;
  FocusReads focus;
  std::vector<bool> prompts;
};

// Delivers queued key-downs to the running tap until closed; or fails to
// install, as told, with the X11 tap's words for it.
class FakeKeyTap : public KeyEventTap {
 public:
  explicit FakeKeyTap(Outcome failure = Outcome::run_loop_ended) : failure_(failure) {}
  Outcome run(const std::function<void(const KeyDown&)>& on_key) override {
    if (failure_ != Outcome::run_loop_ended) return failure_;
    std::unique_lock lock(mu_);
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || !keys_.empty(); });
      if (keys_.empty()) return Outcome::run_loop_ended;
      KeyDown key = keys_.front();
      keys_.pop_front();
      busy_ = true;
      lock.unlock();
      on_key(key);
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::string failure(Outcome outcome) const override { return x11::X11KeyTap().failure(outcome); }
  void press(KeyDown key) {
    std::lock_guard lock(mu_);
    keys_.push_back(key);
    cv_.notify_all();
  }
  // Waits until every pressed key went through the callback.
  void drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return keys_.empty() && !busy_; });
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  Outcome failure_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<KeyDown> keys_;
  bool busy_ = false;
  bool closed_ = false;
};

// The frontmost application as told; a browser's front tab only when an
// address was given.
class FakeFrontmost : public Frontmost {
 public:
  FrontmostApp frontmost_application() override {
    std::lock_guard lock(mu_);
    ++queries;
    return app_;
  }
  std::optional<std::string> front_tab_address(const FrontmostApp&) override {
    std::lock_guard lock(mu_);
    return address_;
  }
  void set(FrontmostApp app, std::optional<std::string> address = std::nullopt) {
    std::lock_guard lock(mu_);
    app_ = std::move(app);
    address_ = std::move(address);
  }
  int query_count() {
    std::lock_guard lock(mu_);
    return queries;
  }

 private:
  std::mutex mu_;
  FrontmostApp app_;
  std::optional<std::string> address_;
  int queries = 0;
};

// Records every notification as "title | message".
class FakeNotifier : public Notifier {
 public:
  void notify(std::string_view title, std::string_view message) override {
    std::lock_guard lock(mu_);
    shown.push_back(std::string(title) + " | " + std::string(message));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return shown;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> shown;
};

// Ids "t1", "t2", ...; fails once `fail_after` ids were given.
class FakeTray : public TrayToolkit {
 public:
  Result<std::string> new_item_id() override {
    if (fail_after && issued >= *fail_after) return Error("item could not be added");
    return "t" + std::to_string(++issued);
  }
  Status create_tray(const TrayIcon& icon, std::string_view tooltip, const Menu& m) override {
    created = true;
    icon_size = icon.rgba.size();
    this->tooltip = std::string(tooltip);
    menu = m;
    return ok_status();
  }
  void set_menu(const Menu& m) override {
    menu = m;
    ++menus_set;
  }
  void run(const std::function<void(LoopControl&)>& on_wake) override {
    LoopControl control;
    do on_wake(control);
    while (!control.exit_requested());
  }
  MenuEventQueue& menu_events() override { return queue; }
  // Queues a click on the item with this text in the current menu.
  bool click(std::string_view text) {
    const MenuItem* item = find_menu_item(menu, text);
    if (!item) return false;
    queue.push(item->id);
    return true;
  }

  std::optional<size_t> fail_after;
  size_t issued = 0;
  bool created = false;
  size_t icon_size = 0;
  std::string tooltip;
  Menu menu;
  int menus_set = 0;
  MenuEventQueue queue;
};

}  // namespace corvane::testing
