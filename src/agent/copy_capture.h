// Copies: the pasteboard's change count polled on every tick, and the
// source of each new text (frontmost application, or a browser tab's host),
// recorded as ContentCopied. Main thread only.
#pragma once

#include "agent/session_store.h"
#include "platform/osascript.h"
#include "platform/pasteboard.h"
#include "receipts/datetime.h"
#include "receipts/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The last copy from an AI source: when it was recorded, and the host.
struct AiCopy {
  UtcTime at;
  std::string source;
};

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

// The frontmost application's name (else its bundle identifier, else
// "(unknown)"), or for one of the known browsers the host of its front tab.
std::string copy_source(Osascript& osascript);

struct CopyStep {
  Pasteboard& pasteboard;
  Osascript& osascript;
  Clock& clock;
  int64_t& change_count;                 // the count last seen
  std::optional<AiCopy>& last_ai_copy;
};

// One poll: when the change count moved and text is on the pasteboard,
// records a ContentCopied event and prints its line. Returns whether an
// event was recorded.
bool run_copy_step(CopyStep step, DaySession& session);

}  // namespace corvane
