#include "agent/loop_tick.h"

#include "agent/coverage.h"
#include "agent/menu_actions.h"
#include "agent/paste_capture.h"
#include "agent/tray_menu.h"
#include "base/diag.h"

namespace corvane {

namespace {

void roll_over_day(AgentState& state, Platform& platform, bool& changed) {
  LocalDate today = local_today(platform.clock);
  if (today == state.day_session.day) return;
  auto next = open_session(state.sessions_dir, today);
  if (!next) {
    diagf("session rollover failed: {}", next.error());
    return;
  }
  // A receipt being made goes on over the old day's events.
  state.issuing.hold_events(std::move(state.day_session.events));
  state.day_session = std::move(*next);  // closes the old day's file
  diagf("rolled over to a new day: {}", format_date(today));
  changed = true;
}

// Takes waiting records until none is left or this tick's share is used
// up, so that a burst of new files is recorded over several ticks, each of
// which still keeps the heartbeat, the copies and the menu current.
// Result: whether records may still be waiting.
bool take_saved_files(AgentState& state, Clock& clock, bool& changed, bool& work_observed) {
  const auto started = clock.now_monotonic();
  // Events the session file could not take go first, once it takes them.
  if (retry_held_events(state.day_session, started) > 0) changed = true;
  for (size_t taken = 0;; ++taken) {
    if (taken == kMaxSavesPerTick || clock.now_monotonic() - started >= kSavesTimePerTick) return true;
    auto record = state.file_save_rx.try_recv();
    if (!record) return false;
    std::string basename;
    if (auto name = plain_file_name(record->path.native()); name && is_valid_utf8(*name)) basename = *name;
    Event event{record->observed_at, FileSave{record->file_hash, record->extension, std::move(basename)}};
    if (auto st = record_event(state.day_session, std::move(event)); !st) {
      diagf("session record failed: {}", st.error());
      continue;
    }
    set_file_snapshot_entry(state.file_snapshot, record->path, record->file_hash);
    state.snapshot_writes.changed();
    diagf("file_save ext=.{} bytes={} hash={} path={}", record->extension, record->size,
          std::string_view(record->file_hash).substr(0, 16), record->path.native());
    work_observed = changed = true;
  }
}

void notify_paste_capture_off(AgentState& state, Platform& platform) {
  platform.notifier.notify(kPasteOffTitle, platform.paste_capture.words().notice);
  state.warned = true;
  diag("warned: work observed while paste capture is off");
}

void apply_identity_update(AgentState& state, IdentityUpdate update) {
  state.enrolling = false;
  if (auto* installed = std::get_if<IdentityInstalled>(&update)) {
    const Subject& who = installed->certificate.claim.subject;
    diagf("identity attached: {} <{}>", who.name, who.email);
    state.identity = std::move(installed->certificate);
  } else if (std::holds_alternative<IdentityRevoked>(update)) {
    state.identity.reset();
  } else {
    diagf("enrollment failed: {}", std::get<IdentityFailed>(update).error);
  }
}

}  // namespace

void advance_receipt_issuing(AgentState& state, Platform& platform, LoopControl& control, bool whole) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (!whole) deadline = platform.clock.now_monotonic() + kIssueTimePerTick;
  const auto next = state.issuing.advance(state.day_session.events, state.signing_key, state.receipts_log,
                                          state.output_dir, platform.clock, platform.launcher, deadline);
  if (next == ReceiptIssuing::Next::at_once) control.wait_until(platform.clock.now_monotonic());
}

bool rebuild_menu(AgentState& state, Platform& platform, const std::vector<std::string>& documents) {
  auto built =
      build_tray_menu(platform.tray, state.day_session.events.size(), documents, state.identity, state.enrolling,
                      state.login_item, state.paste_capture_active, platform.clock.now_utc(), state.menu_words);
  if (!built) {
    diagf("menu rebuild failed: {:#}", built.error());
    return false;
  }
  platform.tray.set_menu(built->menu);
  state.menu_actions = std::move(built->actions);
  return true;
}

void handle_loop_tick(AgentState& state, Platform& platform, LoopControl& control) {
  const auto woke = platform.clock.now_monotonic();
  control.wait_until(woke + kWakeInterval);
  bool changed = false;
  bool work_observed = false;

  roll_over_day(state, platform, changed);
  if (heartbeat_step(state.data_dir, state.file_snapshot, state.day_session, state.last_tick, platform.clock.now_utc(),
                     state.last_tick_monotonic, woke, state.heartbeat_failure)) {
    changed = true;
  }
  if (take_saved_files(state, platform.clock, changed, work_observed)) {
    control.wait_until(woke);  // more may be waiting: the next tick comes at once
  }
  state.snapshot_writes.write_if_due(state.data_dir, state.file_snapshot, platform.clock.now_monotonic());
  if (run_copy_step(
          {platform.pasteboard, platform.frontmost, platform.clock, state.pasteboard_change_count, state.last_ai_copy},
          state.day_session)) {
    work_observed = changed = true;
  }
  if (state.paste_capture_active && run_paste_step(state.paste_rx, state.last_ai_copy, state.day_session)) {
    changed = true;
  }
  state.day_session.file.sync();  // what this tick recorded survives a power cut
  if (work_observed && !state.paste_capture_active && !state.warned) notify_paste_capture_off(state, platform);
  while (auto update = state.identity_rx.try_recv()) {
    apply_identity_update(state, std::move(*update));
    changed = true;
  }
  if (changed) {
    auto documents = recent_saved_files(state.day_session.events);
    if (rebuild_menu(state, platform, documents)) state.recent_documents = std::move(documents);
  }
  // Items keep their ids across the rebuild above, so a click made on the
  // menu it replaced still finds its item when that item stands.
  if (auto id = state.menu_events->try_pop()) {
    auto it = state.menu_actions.find(*id);
    if (it != state.menu_actions.end()) {
      MenuAction action = it->second;  // the map may be replaced by the action
      run_menu_action(action, state, platform, control);
    }
  }
  // Logout or the X server gone: what is pending is written, then the loop
  // ends as after Quit.
  if (auto reason = platform.session_end.ended()) {
    state.snapshot_writes.flush(state.data_dir, state.file_snapshot);
    diagf("session ended ({}) — exiting", *reason);
    control.exit();
  }
  // After the click, so that a receipt clicked for starts in its own tick;
  // before the loop ends, a receipt being made is finished.
  advance_receipt_issuing(state, platform, control, /*whole=*/control.exit_requested());
}

}  // namespace corvane
