#include "agent/paste_observer.h"

#include "base/diag.h"
#include "base/named_thread.h"

namespace corvane {

bool check_accessibility_trust(PasteAccess& paste_access, bool prompt) { return paste_access.is_granted(prompt); }

void paste_tap_callback(const KeyDown& key, PasteObserverServices services, const Sender<PasteObservation>& paste_tx) {
  if (!key.paste_chord) return;
  FocusReads focus = services.paste_access.read_focus();
  PasteObservation obs;
  obs.app = "(unknown)";
  if (focus.app_found) {
    if (focus.app_title) obs.app = *focus.app_title;
    if (focus.window_title && !focus.window_title->empty()) obs.window_title = focus.window_title;
  }
  obs.length = services.pasteboard.pasteboard_snapshot().text_length;
  obs.observed_at = services.clock.now_utc();
  (void)paste_tx.send(std::move(obs));  // a gone receiver drops it
}

void run_paste_observer(PasteObserverServices services, Sender<PasteObservation> paste_tx) {
  auto outcome = services.key_tap.run([&](const KeyDown& key) { paste_tap_callback(key, services, paste_tx); });
  switch (outcome) {
    case KeyEventTap::Outcome::run_loop_ended:
      return;
    case KeyEventTap::Outcome::tap_not_created:
    case KeyEventTap::Outcome::source_not_created:
      diagf("paste observer exited: {}", services.key_tap.failure(outcome));
      return;
  }
}

Status spawn_paste_observer(PasteObserverServices services, Sender<PasteObservation> paste_tx) {
  auto started = spawn_detached_thread("corvane-paste-observer", [services, tx = std::move(paste_tx)]() mutable {
    run_paste_observer(services, std::move(tx));
  });
  if (!started) return Error(fmt::format("spawn paste observer thread: {}", started.error()));
  return ok_status();
}

}  // namespace corvane
