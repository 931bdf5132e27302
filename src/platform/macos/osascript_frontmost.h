// The frontmost application and a browser's front tab asked through
// osascript: System Events for the application, the browser itself for
// its tab. Every run is waited for without a time limit.
#pragma once

#include "base/error.h"
#include "platform/frontmost.h"
#include "platform/macos/osascript.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kFrontBundleIdScript =
    "tell application \"System Events\" to get bundle identifier of first process whose frontmost is true";
inline constexpr std::string_view kFrontNameScript =
    "tell application \"System Events\" to get name of first process whose frontmost is true";

// The script asking a known browser (by exact bundle identifier) for its
// front tab's URL; none for other applications.
std::optional<std::string_view> browser_url_script(std::string_view bundle_id);

// Runs one AppleScript and returns its trimmed output (invalid UTF-8
// replaced). Errors: the start/wait failure, "osascript exit {code}",
// "empty osascript output". Callers treat any error as a missing answer.
Result<std::string> run_osascript(Osascript& osascript, std::string_view script);

class OsascriptFrontmost : public Frontmost {
 public:
  explicit OsascriptFrontmost(Osascript& osascript) : osascript_(osascript) {}
  // Bundle identifier, then name; no process id.
  FrontmostApp frontmost_application() override;
  std::optional<std::string> front_tab_address(const FrontmostApp& app) override;

 private:
  Osascript& osascript_;
};

}  // namespace corvane
