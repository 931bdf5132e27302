#include "render/embed.h"

#include "render/huge_pages.h"
#include "render/receipt_pdf.h"

namespace corvane {

namespace {

// Close to (and usually above) the size of write_receipt_json's output, so
// that the file is built in one allocation: for a day of events the JSON
// is many megabytes, and growing it step by step costs more than writing it.
size_t estimated_json_size(const Receipt& r) {
  constexpr size_t kPathStep = 76;  // ["<64 hex>",false],
  size_t n = 8192 + (r.matter_reference ? 2 * r.matter_reference->size() : 0);
  for (const auto& p : r.events) {
    // The event's JSON is the event's bytes, which the Base64 text encodes.
    n += 128 + p.canonical_bytes_b64.size() / 4 * 3 + p.canonical_bytes_b64.size() + p.leaf_hash_hex.size() +
         p.path.size() * kPathStep;
  }
  if (r.coverage) {
    for (const auto& g : r.coverage->gaps) n += 128 + 2 * g.reason.size();
  }
  return n;
}

}  // namespace

std::string embed_receipt_json(const Receipt& r) {
  std::string bytes = render_receipt_pdf(r);
  bytes.reserve(bytes.size() + kReceiptJsonStart.size() + estimated_json_size(r) + kReceiptJsonEnd.size());
  advise_huge_pages(bytes.data() + bytes.size(), bytes.capacity() - bytes.size());
  bytes += kReceiptJsonStart;
  // Written straight after the marker: the JSON is serialised once and
  // never copied.
  write_receipt_json(r, bytes);
  bytes += kReceiptJsonEnd;
  return bytes;
}

}  // namespace corvane
