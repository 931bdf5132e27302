// The CLIPBOARD selection as the pasteboard. A thread of its own, with its
// own connection, hears every new owner (XFixes) and measures the text's
// length then, with a deadline, counting UTF-16 units as the bytes arrive;
// the text itself is never kept. The change count starts at 0 with the
// agent and rises once per new owner; an owner going away is no copy, nor
// is a clipboard manager taking over the same text right after a change.
// In a Wayland session (XWayland) the compositor's own X client taking the
// CLIPBOARD is no copy either: that is the compositor handing a Wayland
// program's selection to X11 programs, again at every X11 focus for some
// (sway, KWin), and it is not measured.
#pragma once

#include "base/file_io.h"
#include "platform/pasteboard.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::x11 {

class Connection;

struct PasteboardTimings {
  std::chrono::milliseconds answer_deadline{1000};  // for one owner's whole answer
  std::chrono::milliseconds manager_window{2000};   // same text again within this: no copy
};

class X11Pasteboard : public Pasteboard {
 public:
  // Nullptr when DISPLAY cannot be reached or has no XFIXES, or when the
  // thread cannot start: then *no_thread (when given) holds why.
  static std::unique_ptr<X11Pasteboard> start(PasteboardTimings timings = {}, bool wayland_session = false,
                                              Error* no_thread = nullptr);
  ~X11Pasteboard() override;  // stops and joins the thread

  // What the thread last measured: no call reaches X.
  PasteboardSnapshot pasteboard_snapshot() override;

 private:
  X11Pasteboard(std::unique_ptr<Connection> c, PasteboardTimings t, bool wayland_session, UniqueFd wake_fd);
  void run();

  std::unique_ptr<Connection> conn_;
  PasteboardTimings timings_;
  bool wayland_session_;
  UniqueFd wake_fd_;
  unsigned long window_ = 0;  // our requestor window
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int64_t count_ = 0;
  uint32_t length_ = 0;
  std::thread thread_;
};

}  // namespace corvane::x11
