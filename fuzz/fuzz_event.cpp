#include "receipts/event.h"

#include <cstdlib>

// Any bytes: an event or an error, never a crash; a parsed event writes back
// to bytes that parse to the same event.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = corvane::parse_event_json(text);
  if (e.ok()) {
    std::string bytes = corvane::event_json(*e);
    auto again = corvane::parse_event_json(bytes);
    if (!again.ok() || !(*again == *e) || corvane::event_json(*again) != bytes) std::abort();
  }
  return 0;
}
