// The receipt PDF: one A4 page, and continuation pages for long lists.
#pragma once

#include "receipts/receipt.h"
#include "render/activity_lists.h"
#include "render/page_flow.h"
#include "render/page_layout.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Lays a receipt's pages down one at a time, first to last, holding one
// page at a time. The first page: header, field rows, coverage (when
// present), activity lists, verification block, provenance and footer. The
// lists stop above the verification block; what does not fit goes on over
// continuation pages (header, Receipt ID, "Activity (continued)"). No text
// crosses the frame's right edge (fitted_text).
// Everything but the events comes from `head`, which must outlive the
// maker; its own events are not read. The disclosed events are handed to
// each call instead, the same events every time, so that they need not
// stay put in between.
class ReceiptPageMaker {
 public:
  explicit ReceiptPageMaker(const Receipt& head);

  // The next page's operations into out; false once every page was made.
  bool next_page(const DisclosedEvents& events, PageOps& out);

 private:
  enum class Stage { gaps, close_coverage, activity, last_page, done };
  void step(const DisclosedEvents& events);

  const Receipt& head_;
  PageFlow flow_;
  Stage stage_;
  size_t gap_ = 0;
  ActivityCursor activity_;
  bool first_ = true;
};

// The pages of r with its own events, handed to sink one at a time, first
// to last; receipt_pages keeps them all.
void for_each_receipt_page(const Receipt& r, const std::function<void(PageOps&)>& sink);
std::vector<PageOps> receipt_pages(const Receipt& r);

// The complete PDF file of the receipt, "%PDF-" to the end-of-file marker.
// A pure function of the receipt: no state, no file; the same receipt
// always gives the same bytes. An error when the PDF library fails.
Result<std::string> render_receipt_pdf(const Receipt& r);

// The document the pages go into: A4, the receipt's title.
class PdfWriter;
PdfWriter receipt_pdf_writer();

}  // namespace corvane
