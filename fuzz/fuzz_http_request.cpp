#include "identity/http_request.h"

#include <cstdlib>
#include <tuple>

// Any bytes as they arrive on an onboarding connection: a request, a refusal
// or a wait for more, never a crash; and the same outcome whether the bytes
// came at once or in pieces of any sizes.
namespace {

struct Outcome {
  corvane::HttpRequestReader::State state;
  int status;
  size_t consumed;
  corvane::HttpRequest request;
};

// Where a refused request stops being read depends on the pieces; nothing else does.
bool same(const Outcome& a, const Outcome& b) {
  if (a.state == corvane::HttpRequestReader::State::refused) return b.state == a.state && b.status == a.status;
  return std::tie(a.state, a.status, a.consumed, a.request.method, a.request.target, a.request.headers, a.request.body,
                  a.request.keep_alive) == std::tie(b.state, b.status, b.consumed, b.request.method, b.request.target,
                                                    b.request.headers, b.request.body, b.request.keep_alive);
}

constexpr corvane::HttpLimits kLimits{4096, 256, 20};

// Feeds `text` in pieces whose sizes come from `cuts` (cycled; one piece
// when there are none).
Outcome read(std::string_view text, std::string_view cuts) {
  corvane::HttpRequestReader reader(kLimits);
  size_t consumed = 0;
  for (size_t i = 0; consumed < text.size() && reader.state() == corvane::HttpRequestReader::State::reading; ++i) {
    const size_t piece = cuts.empty() ? text.size() : 1 + static_cast<unsigned char>(cuts[i % cuts.size()]) % 64;
    const std::string_view part = text.substr(consumed, piece);
    const size_t took = reader.feed(part);
    if (took > part.size()) std::abort();
    if (took < part.size() && reader.state() == corvane::HttpRequestReader::State::reading) std::abort();
    consumed += took;
    if (reader.held() > 4 * (kLimits.max_header_bytes + kLimits.max_body_bytes)) std::abort();
  }
  Outcome out{reader.state(), reader.status(), consumed, {}};
  if (out.state == corvane::HttpRequestReader::State::complete) out.request = reader.take();
  return out;
}

}  // namespace

// The first byte says how many of the following bytes choose the cuts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut_bytes = std::min<size_t>(data[0] % 16, size - 1);
  const std::string_view cuts(reinterpret_cast<const char*>(data) + 1, cut_bytes);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1 + cut_bytes, size - 1 - cut_bytes);
  const Outcome whole = read(text, {});
  if (!same(whole, read(text, cuts))) std::abort();
  if (whole.state == corvane::HttpRequestReader::State::complete &&
      whole.request.body.size() > kLimits.max_body_bytes) {
    std::abort();
  }
  return 0;
}
