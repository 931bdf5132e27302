// The receipt PDF: one A4 page, and continuation pages for long lists.
#pragma once

#include "receipts/receipt.h"
#include "render/page_layout.h"

#include <functional>
#include <string>
#include <vector>

namespace corvane {

// The pages' operations. The first page: header, field rows, coverage (when
// present), activity lists, verification block, provenance and footer. The
// lists stop above the verification block; what does not fit goes on over
// continuation pages (header, Receipt ID, "Activity (continued)"). Values
// are drawn as stored, cut only where they could never show.
// for_each_receipt_page hands them over one at a time, first to last.
void for_each_receipt_page(const Receipt& r, const std::function<void(PageOps&)>& sink);
std::vector<PageOps> receipt_pages(const Receipt& r);

// The complete PDF file of the receipt, "%PDF-" to the end-of-file marker.
// A pure function of the receipt: no state, no file; the same receipt
// always gives the same bytes. An error when the PDF library fails.
Result<std::string> render_receipt_pdf(const Receipt& r);

}  // namespace corvane
