/*
 * Produces the receipt file and passes it to a sink in pieces: the rendered PDF pages first, then
 * the receipt JSON between kReceiptJsonStart and kReceiptJsonEnd. embed_receipt_json collects the
 * same pieces into one string.
 */
#include "render/embed.h"

#include "render/pdf_writer.h"
#include "render/receipt_pdf.h"

namespace corvane {

Status stream_receipt_file(const Receipt& r, const std::function<Status(std::string_view)>& sink) {
  constexpr size_t kChunk = 1 << 20;
  PdfWriter writer = receipt_pdf_writer();
  for_each_receipt_page(r, [&writer](PageOps& page) { writer.add_page(page); });
  if (auto st = save_receipt_pdf(writer, sink); !st) return st;
  std::string buf;
  // The JSON is drained once it reaches 1 MiB between proofs. The extra 64 KiB leaves room for the
  // proof that crosses that mark.
  buf.reserve(kChunk + (64 << 10));
  buf += kReceiptJsonStart;
  auto drain = [&sink](std::string& out) -> Status {
    Status st = sink(out);
    // The buffer is cleared even when the sink fails, which keeps drain's rule that it must empty
    // the buffer.
    out.clear();
    return st;
  };
  if (auto st = write_receipt_json(r, buf, kChunk, drain); !st) return st;
  buf += kReceiptJsonEnd;
  return sink(buf);
}

Status save_receipt_pdf(PdfWriter& writer, const std::function<Status(std::string_view)>& sink) {
  bool sank = false;
  Status st = writer.save([&](std::string_view piece) {
    sank = true;
    return sink(piece);
  });
  // Context is added only when saving failed before any piece reached the sink, so the sink's own
  // errors pass through unchanged.
  if (st || sank) return st;
  return std::move(st).error().context("render receipt PDF");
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
