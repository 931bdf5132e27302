#include "platform/x11/x11_paste_capture_help.h"

#include "base/diag.h"

namespace corvane::x11 {

namespace {

std::string sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace

PasteCaptureReason no_x11_session() {
  return {"no X11 session", "DISPLAY is unset, so there is no X11 session",
          "start Corvane from an X11 desktop session"};
}

X11PasteCaptureHelp::X11PasteCaptureHelp(const std::string& display, const PasteCaptureReason& off, Notifier& notifier)
    : off_(off), notifier_(notifier) {
  words_.startup_off = {fmt::format(
      "paste observer: DISABLED — {}. Copies-only mode, no receipts; to capture pastes, {}.", off.detail, off.remedy)};
  words_.startup_on = fmt::format("paste observer: enabled (raw keys from the X server at {})", display);
  words_.menu_item = fmt::format("⚠ Paste capture off ({}) — receipts disabled. Fix…", off.brief);
  words_.menu_hint = fmt::format("Needs paste capture ({}) — see ⚠ above", off.brief);
  words_.notice =
      fmt::format("Paste capture is off ({}), so pastes aren't being bound to your documents. To turn it on, {}.",
                  off.brief, off.remedy);
  words_.issue_blocked = "issuing blocked — need a live account and paste capture on";
}

void X11PasteCaptureHelp::fix() {
  notifier_.notify("Corvane: paste capture is off",
                   fmt::format("{}. To capture pastes, {}.", sentence(off_.detail), off_.remedy));
  diagf("paste capture is off: {} — to capture pastes, {}", off_.detail, off_.remedy);
}

}  // namespace corvane::x11
