#include "render/embed.h"

#include "render/receipt_pdf.h"

namespace corvane {

Status stream_receipt_file(const Receipt& r, const std::function<Status(std::string_view)>& sink) {
  constexpr size_t kChunk = 1 << 20;
  std::string buf = render_receipt_pdf(r);
  buf.reserve(std::max(buf.size(), kChunk) + (64 << 10));
  buf += kReceiptJsonStart;
  auto drain = [&sink](std::string& out) -> Status {
    Status st = sink(out);
    out.clear();
    return st;
  };
  if (auto st = write_receipt_json(r, buf, kChunk, drain); !st) return st;
  buf += kReceiptJsonEnd;
  return sink(buf);
}

std::string embed_receipt_json(const Receipt& r) {
  std::string bytes;
  (void)stream_receipt_file(r, [&bytes](std::string_view piece) {
    bytes += piece;
    return ok_status();
  });
  return bytes;
}

}  // namespace corvane
