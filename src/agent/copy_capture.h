// Copies: the pasteboard's change count polled on every tick, and the
// source of each new text (frontmost application, or a browser tab's host),
// recorded as ContentCopied. Main thread only.
#pragma once

#include "agent/session_store.h"
#include "base/datetime.h"
#include "base/error.h"
#include "platform/clock.h"
#include "platform/frontmost.h"
#include "platform/pasteboard.h"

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

// The frontmost application's name (else its identifier, else
// "(unknown)"), or for one of the known browsers the host of its front tab.
std::string copy_source(Frontmost& frontmost);

struct CopyStep {
  Pasteboard& pasteboard;
  Frontmost& frontmost;
  Clock& clock;
  int64_t& change_count;  // the count last seen
  std::optional<AiCopy>& last_ai_copy;
};

// One poll: when the change count moved and text is on the pasteboard,
// records a ContentCopied event and prints its line. Returns whether an
// event was recorded.
bool run_copy_step(CopyStep step, DaySession& session);

}  // namespace corvane
