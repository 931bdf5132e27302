#include "render/embed.h"

#include "render/receipt_pdf.h"

namespace corvane {

std::string embed_receipt_json(const Receipt& r) {
  std::string bytes = render_receipt_pdf(r);
  std::string json;
  write_receipt_json(r, json);
  bytes.reserve(bytes.size() + kReceiptJsonStart.size() + json.size() + kReceiptJsonEnd.size());
  bytes += kReceiptJsonStart;
  bytes += json;
  bytes += kReceiptJsonEnd;
  return bytes;
}

}  // namespace corvane
