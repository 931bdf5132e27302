#include "agent/menu_actions.h"

#include "agent/loop_tick.h"
#include "agent/receipt_issuing.h"
#include "agent/start_at_login.h"
#include "agent/tray_menu.h"
#include "base/diag.h"
#include "base/text.h"
#include "identity/enrollment.h"
#include "render/verify_site.h"

#include <cstdlib>

namespace corvane {

namespace {

using Kind = MenuAction::Kind;

// After a toggle or an enrollment start: the stored document names are kept.
void immediate_rebuild(AgentState& state, Platform& platform) {
  auto documents = state.recent_documents;
  rebuild_menu(state, platform, documents);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void start_enrollment(AgentState& state, Platform& platform) {
  if (state.enrolling) {
    diag("enrollment already in progress");
    return;
  }
  std::string org = env_text("CORVANE_ORG").value_or("My organisation");
  std::optional<std::string> invite = env_text("CORVANE_INVITE");
  if (invite && trim_unicode_whitespace(*invite).empty()) invite.reset();  // sent untrimmed otherwise
  EnrollmentRequest request{state.public_key_b64, std::move(org),    std::move(invite),
                            state.identity_path,  enroll_base_url(), state.identity_tx};
  if (auto st = spawn_enrollment_thread(std::move(request), {platform.launcher, platform.clock}); !st) {
    diagf("enrollment start failed: {:#}", st.error());
    return;
  }
  state.enrolling = true;
  immediate_rebuild(state, platform);
}

void toggle_start_at_login(AgentState& state, Platform& platform) {
  if (auto now_installed = toggle_login_item(platform.login_item, platform.executable_path())) {
    state.login_item = *now_installed;
    immediate_rebuild(state, platform);
  }
}

// The item whose page or receipt an action is about to open; none when it
// opens nothing now (a blocked issue, an enrollment already running).
std::optional<std::string> opening_item(const MenuAction& action, const AgentState& state, UtcTime now) {
  switch (action.kind) {
    case Kind::OpenVerifyPage:
      return "verify-page";
    case Kind::RevealDataFolder:
      return "data-folder";
    case Kind::IssueWholeDay:
    case Kind::IssueForDocument:
      if (!issue_allowed(state, now)) return std::nullopt;
      return action.kind == Kind::IssueWholeDay ? "whole-day" : "document:" + action.document;
    case Kind::Enroll:
      if (state.enrolling) return std::nullopt;
      return "enroll";
    case Kind::FixAccessibility:
      return "fix";
    case Kind::Quit:
    case Kind::ToggleLoginItem:
      return std::nullopt;
  }
  return std::nullopt;
}

// Whether the item may open now; notes the time when it may.
bool may_open_now(AgentState& state, const std::string& item, std::chrono::steady_clock::time_point now) {
  auto& opened = state.last_opened;
  if (auto it = opened.find(item); it != opened.end() && now - it->second < kOpenInterval) return false;
  if (opened.size() >= 64) std::erase_if(opened, [&](const auto& e) { return now - e.second >= kOpenInterval; });
  opened[item] = now;
  return true;
}

}  // namespace

bool issue_allowed(const AgentState& state, UtcTime now) {
  return state.paste_capture_active && account_live(state.identity, now);
}

void run_menu_action(const MenuAction& action, AgentState& state, Platform& platform, LoopControl& control) {
  if (auto item = opening_item(action, state, platform.clock.now_utc());
      item && !may_open_now(state, *item, platform.clock.now_monotonic())) {
    return;
  }
  switch (action.kind) {
    case Kind::Quit:
      // A receipt clicked for is made before the loop ends, at the tick's end.
      state.snapshot_writes.flush(state.data_dir, state.file_snapshot);
      control.exit();
      return;
    case Kind::OpenVerifyPage:
      (void)platform.launcher.open(fmt::format("https://{}", verify_site_host()));
      return;
    case Kind::RevealDataFolder:
      (void)platform.launcher.open(state.data_dir.native());
      return;
    case Kind::IssueWholeDay:
    case Kind::IssueForDocument: {
      if (!issue_allowed(state, platform.clock.now_utc())) {
        diag(platform.paste_capture.words().issue_blocked);
        return;
      }
      std::optional<std::string> document;
      if (action.kind == Kind::IssueForDocument) document = action.document;
      // Made by the loop from this tick on, a share each tick.
      state.issuing.request({std::move(document), *state.identity});
      return;
    }
    case Kind::Enroll:
      start_enrollment(state, platform);
      return;
    case Kind::ToggleLoginItem:
      toggle_start_at_login(state, platform);
      return;
    case Kind::FixAccessibility:
      platform.paste_capture.fix();
      return;
  }
}

}  // namespace corvane
