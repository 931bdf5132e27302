#include "agent/copy_capture.h"

#include "agent/ai_source.h"
#include "platform/diag.h"
#include "receipts/ai_hosts.h"
#include "receipts/text.h"

#include <array>

namespace corvane {

namespace {

struct Browser {
  std::string_view bundle_id;
  std::string_view url_script;
};
constexpr std::array<Browser, 5> kBrowsers = {{
    {"com.google.Chrome", "tell application \"Google Chrome\" to get URL of active tab of front window"},
    {"com.brave.Browser", "tell application \"Brave Browser\" to get URL of active tab of front window"},
    {"com.apple.Safari", "tell application \"Safari\" to get URL of current tab of front window"},
    {"com.microsoft.edgemac", "tell application \"Microsoft Edge\" to get URL of active tab of front window"},
    {"company.thebrowser.Browser", "tell application \"Arc\" to get URL of active tab of front window"},
}};

std::optional<std::string> answer(Osascript& osascript, std::string_view script) {
  auto r = run_osascript(osascript, script);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::optional<std::string_view> browser_url_script(std::string_view bundle_id) {
  for (const auto& b : kBrowsers) {
    if (bundle_id == b.bundle_id) return b.url_script;
  }
  return std::nullopt;
}

Result<std::string> run_osascript(Osascript& osascript, std::string_view script) {
  auto run = osascript.run(script);
  if (!run) return std::move(run).error();
  if (!run->exited) return Error(fmt::format("osascript exit signal {}", run->code));
  if (run->code != 0) return Error(fmt::format("osascript exit {}", run->code));
  std::string text = utf8_lossy(run->output);
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return Error("empty osascript output");
  return std::string(trimmed);
}

std::string copy_source(Osascript& osascript) {
  auto bundle_id = answer(osascript, kFrontBundleIdScript);
  auto name = answer(osascript, kFrontNameScript);
  std::optional<std::string> url;
  if (bundle_id) {
    if (auto script = browser_url_script(*bundle_id)) url = answer(osascript, *script);
  }
  if (url) return classify_url_host(*url);
  if (name) return *name;
  if (bundle_id) return *bundle_id;
  return "(unknown)";
}

bool run_copy_step(CopyStep step, DaySession& session) {
  int64_t count = step.pasteboard.pasteboard_change_count();
  if (count == step.change_count) return false;
  step.change_count = count;  // first, so a failure below is not retried
  uint32_t length = step.pasteboard.pasteboard_text_length();
  std::string source = copy_source(step.osascript);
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
