// The paste observer: a thread with a listen-only key-down tap that reports
// every paste chord (the system's: Command-V on a Mac, on X11 what the
// applications take for one) with the focused application, window title
// and the pasteboard text's length.
#pragma once

#include "agent/paste_observation.h"
#include "base/channel.h"
#include "base/datetime.h"
#include "base/error.h"
#include "platform/clock.h"
#include "platform/key_tap.h"
#include "platform/paste_access.h"
#include "platform/pasteboard.h"

namespace corvane {

// What the observer thread reads; must outlive the process's threads.
struct PasteObserverServices {
  KeyEventTap& key_tap;
  PasteAccess& paste_access;
  Pasteboard& pasteboard;
  Clock& clock;
};

// Whether paste capture may run (PasteAccess::is_granted); with prompt, a
// system that grants it asks the user when it is not. Any thread.
bool check_accessibility_trust(PasteAccess& paste_access, bool prompt);

// Starts the detached thread "corvane-paste-observer" running
// run_paste_observer. Error "spawn paste observer thread: {}" when the
// thread cannot be created (the sender is dropped then).
Status spawn_paste_observer(PasteObserverServices services, Sender<PasteObservation> paste_tx);

// The thread's body: runs the tap until its run loop ends; when the tap or
// its run-loop source cannot be created, prints
// "paste observer exited: {}" with the tap's reason and returns.
void run_paste_observer(PasteObserverServices services, Sender<PasteObservation> paste_tx);

// For one key-down: on the paste chord (repeats counted) sends one
// observation; else nothing.
void paste_tap_callback(const KeyDown& key, PasteObserverServices services, const Sender<PasteObservation>& paste_tx);

}  // namespace corvane
