#include "agent/paste_capture.h"

#include "base/diag.h"

namespace corvane {

ContentPasted paste_event_kind(const PasteObservation& obs, const std::optional<AiCopy>& last_ai_copy) {
  ContentPasted kind;
  kind.destination_app = obs.app;
  kind.destination_doc_title = obs.window_title;
  kind.length = obs.length;
  if (last_ai_copy) {
    int64_t age = whole_seconds_between(last_ai_copy->at, obs.observed_at);
    if (age >= 0 && age <= kProvenanceWindowSecs) {
      kind.source_app = last_ai_copy->source;
      kind.source_age_secs = static_cast<uint32_t>(age);
    }
  }
  return kind;
}

bool run_paste_step(Receiver<PasteObservation>& paste_rx, const std::optional<AiCopy>& last_ai_copy,
                    DaySession& session) {
  bool recorded = false;
  while (auto obs = paste_rx.try_recv()) {
    ContentPasted kind = paste_event_kind(*obs, last_ai_copy);
    std::string_view tag;
    if (kind.source_age_secs) {
      tag = *kind.source_age_secs <= kHighConfidenceSecs ? " [HIGH confidence AI source]"
                                                         : " [medium confidence AI source]";
    }
    if (auto st = record_event(session, Event{obs->observed_at, kind}); !st) {
      diagf("session record failed: {}", st.error());
      continue;
    }
    diagf("content_pasted dest={}{} length={}{}", obs->app,
          obs->window_title ? " — " + *obs->window_title : std::string(), obs->length, tag);
    recorded = true;
  }
  return recorded;
}

}  // namespace corvane
