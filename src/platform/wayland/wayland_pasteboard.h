// The Wayland compositor's clipboard (the seat's selection) as the
// pasteboard, through the data-control protocol of wlroots compositors
// (sway and others) and KWin. A thread of its own, with its own connection,
// hears every new selection and measures the text's length then, through
// the offer's pipe with a deadline, counting UTF-16 units as the bytes
// arrive; the text itself is never kept. The change count starts at 0 with
// the agent and rises once per new selection. The selection emptied is no
// copy, nor is a new offer of the very text measured last: that is the
// selection offered again (by the compositor, or a clipboard manager taking
// it over), and telling it from the same text copied again would take
// keeping the text.
#pragma once

#include "platform/pasteboard.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace corvane::wayland {

class WaylandPasteboard : public Pasteboard {
 public:
  // Nullptr when WAYLAND_DISPLAY cannot be reached, or the compositor
  // offers no data-control manager or no seat, with why in *why.
  // answer_deadline: for one offer's whole text.
  static std::unique_ptr<WaylandPasteboard> start(std::string* why,
                                                  std::chrono::milliseconds answer_deadline = std::chrono::seconds(1));
  ~WaylandPasteboard() override;  // stops and joins the thread

  // What the thread last measured: no call reaches the compositor.
  PasteboardSnapshot pasteboard_snapshot() override;

  struct Watch;  // the thread's connection, device and offers

 private:
  explicit WaylandPasteboard(std::unique_ptr<Watch> watch);
  std::unique_ptr<Watch> watch_;
  std::thread thread_;
};

}  // namespace corvane::wayland
