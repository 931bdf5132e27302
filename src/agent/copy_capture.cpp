#include "agent/copy_capture.h"

#include "agent/ai_source.h"
#include "base/diag.h"
#include "receipts/ai_hosts.h"

namespace corvane {

std::string copy_source(Frontmost& frontmost) {
  FrontmostApp app = frontmost.frontmost_application();
  if (auto url = frontmost.front_tab_address(app)) return classify_url_host(*url);
  if (app.name) return *app.name;
  if (app.identifier) return *app.identifier;
  return "(unknown)";
}

bool run_copy_step(CopyStep step, DaySession& session) {
  const PasteboardSnapshot now = step.pasteboard.pasteboard_snapshot();
  if (now.change_count == step.change_count) return false;
  step.change_count = now.change_count;  // first, so a failure below is not retried
  const uint32_t length = now.text_length;
  std::string source = copy_source(step.frontmost);
  if (length == 0) return false;

  Event event{step.clock.now_utc(), ContentCopied{source, length}};
  if (auto st = record_event(session, std::move(event)); !st) {
    diagf("session record failed: {}", st.error());
    return false;
  }
  const bool ai = is_ai_host(source);
  diagf("content_copied source={}{} length={}", source, ai ? " [AI source]" : "", length);
  if (ai) step.last_ai_copy = AiCopy{step.clock.now_utc(), std::move(source)};
  return true;
}

}  // namespace corvane
