// The one-page A4 receipt PDF.
#pragma once

#include "receipts/receipt.h"
#include "render/page_layout.h"

#include <string>

namespace corvane {

// The page's operations, top to bottom: header, field rows, coverage (when
// present), activity lists, verification block, provenance and footer.
// Values are drawn as stored, whatever their length or content.
PageOps receipt_page_ops(const Receipt& r);

// The complete PDF file of the receipt, "%PDF-" to the end-of-file marker.
// A pure function of the receipt: no state, no file, no error result; the
// same receipt always gives the same bytes.
std::string render_receipt_pdf(const Receipt& r);

}  // namespace corvane
