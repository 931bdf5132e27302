#include "platform/macos/accessibility_help.h"

#include "base/diag.h"

namespace corvane {

AccessibilityHelp::AccessibilityHelp(PasteAccess& paste_access, Launcher& launcher)
    : paste_access_(paste_access), launcher_(launcher) {
  words_.startup_off = {"paste observer: DISABLED — Accessibility permission missing.",
                        "  Grant in System Settings → Privacy & Security → Accessibility,",
                        "  then relaunch. Corvane will run in copies-only mode until then."};
  words_.startup_on = "paste observer: enabled (Accessibility OK)";
  words_.menu_item = "⚠ Accessibility off — receipts disabled. Fix…";
  words_.menu_hint = "Turn on Accessibility to issue — see ⚠ above";
  words_.notice =
      "Accessibility is off, so pastes aren't being bound to your documents. Open the menubar ▾ → Fix…, then relaunch "
      "Corvane.";
  words_.issue_blocked = "issuing blocked — need a live account and Accessibility on";
}

void AccessibilityHelp::fix() {
  (void)paste_access_.is_granted(true);  // the system's prompt; the answer changes nothing now
  (void)launcher_.open(kAccessibilitySettingsUrl);
  diag("opened Accessibility settings — grant, then relaunch Corvane");
}

std::string event_tap_failure(KeyEventTap::Outcome outcome) {
  switch (outcome) {
    case KeyEventTap::Outcome::tap_not_created:
      return "CGEventTap::new failed — Accessibility permission likely missing";
    case KeyEventTap::Outcome::source_not_created:
      return "create runloop source for event tap";
    case KeyEventTap::Outcome::run_loop_ended:
      break;
  }
  return {};
}

}  // namespace corvane
