#include "receipts/identity.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = corvane::parse_identity_certificate(text);
  if (c.ok()) {
    auto again = corvane::parse_identity_certificate(corvane::identity_certificate_to_json_pretty(*c));
    if (!again.ok() || !(*again == *c)) std::abort();
  }
  return 0;
}
