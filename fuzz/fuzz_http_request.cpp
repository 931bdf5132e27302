#include "identity/http_request.h"

#include <cstdlib>

// Any bytes as they arrive on an onboarding connection: a request, a refusal
// or a wait for more, never a crash; the header end is found the same way
// whether the bytes came at once or in two parts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t end = corvane::find_header_end(text, 0);
  if (size > 0) {
    const size_t cut = data[0] % size;
    if (corvane::find_header_end(text.substr(0, cut), 0) == 0 &&
        corvane::find_header_end(text, cut > 2 ? cut - 2 : 0) != end) {
      std::abort();
    }
  }
  if (end == 0) return 0;
  if (end > size) std::abort();
  const corvane::HttpLimits limits{4096, 256};
  corvane::HttpParse p = corvane::parse_http_request(text, end, limits);
  if (p.outcome == corvane::HttpParse::Outcome::complete &&
      (p.consumed < end || p.consumed > size || p.request.body.size() > limits.max_body_bytes)) {
    std::abort();
  }
  return 0;
}
