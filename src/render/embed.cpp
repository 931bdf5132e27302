#include "render/embed.h"

#include "render/receipt_pdf.h"

namespace corvane {

Status stream_receipt_file(const Receipt& r, const std::function<Status(std::string_view)>& sink) {
  constexpr size_t kChunk = 1 << 20;
  auto pdf = render_receipt_pdf(r);
  if (!pdf) return std::move(pdf).error().context("render receipt PDF");
  std::string buf = std::move(*pdf);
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

Result<std::string> embed_receipt_json(const Receipt& r) {
  std::string bytes;
  auto st = stream_receipt_file(r, [&bytes](std::string_view piece) {
    bytes += piece;
    return ok_status();
  });
  if (!st) return std::move(st).error();
  return bytes;
}

}  // namespace corvane
