// Any bytes: parse_rfc3339 never crashes; what it accepts lies in the years
// 0000 to 9999 and writes back to a text that reads as the same instant.
#include "base/datetime.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = parse_rfc3339(text);
  if (r.ok()) {
    if (*r < UtcTime::min() || *r > UtcTime::max()) std::abort();
    auto again = parse_rfc3339(format_utc(*r));
    if (!again.ok() || *again != *r) std::abort();
    auto off = parse_rfc3339(format_utc_offset(*r));
    if (!off.ok() || *off != *r) std::abort();
  }
  return 0;
}
