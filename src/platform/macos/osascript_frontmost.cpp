#include "platform/macos/osascript_frontmost.h"

#include "base/text.h"

#include <fmt/format.h>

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

FrontmostApp OsascriptFrontmost::frontmost_application() {
  FrontmostApp app;
  app.identifier = answer(osascript_, kFrontBundleIdScript);
  app.name = answer(osascript_, kFrontNameScript);
  return app;
}

std::optional<std::string> OsascriptFrontmost::front_tab_address(const FrontmostApp& app) {
  if (!app.identifier) return std::nullopt;
  auto script = browser_url_script(*app.identifier);
  if (!script) return std::nullopt;
  return answer(osascript_, *script);
}

}  // namespace corvane
