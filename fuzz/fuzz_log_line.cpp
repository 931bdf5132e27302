#include "receipts/receipts_log.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto e = corvane::parse_log_entry(line);
  if (e.ok()) {
    auto again = corvane::parse_log_entry(corvane::log_entry_json(*e));
    if (!again.ok() || !(*again == *e)) std::abort();
  }
  return 0;
}
