#include "render/embed.h"

#include "render/receipt_pdf.h"

#include <sys/mman.h>

#include <cstdint>

namespace corvane {

namespace {

// Close to (and usually above) the size of write_receipt_json's output, so
// that the file is built in one allocation: for a day of events the JSON
// is many megabytes, and growing it step by step costs more than writing it.
size_t estimated_json_size(const Receipt& r) {
  constexpr size_t kPathStep = 76;  // ["<64 hex>",false],
  size_t n = 8192 + 2 * r.matter_reference.value_or("").size();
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

// Asks for huge pages under the unused capacity of a large buffer. Where
// first-touch page faults are expensive (virtual machines), a day's receipt
// of tens of megabytes otherwise spends most of its time faulting 4 KiB
// pages in. Only a hint: without transparent huge pages nothing changes.
void advise_huge_pages(std::string& buf) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(buf.data() + buf.size());
  const auto end = reinterpret_cast<uintptr_t>(buf.data() + buf.capacity());
  const uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = end & ~(kHuge - 1);
  if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

std::string embed_receipt_json(const Receipt& r) {
  std::string bytes = render_receipt_pdf(r);
  bytes.reserve(bytes.size() + kReceiptJsonStart.size() + estimated_json_size(r) + kReceiptJsonEnd.size());
  advise_huge_pages(bytes);
  bytes += kReceiptJsonStart;
  // Written straight after the marker: the JSON is serialised once and
  // never copied.
  write_receipt_json(r, bytes);
  bytes += kReceiptJsonEnd;
  return bytes;
}

}  // namespace corvane
