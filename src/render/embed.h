// The receipt file: the PDF followed by the receipt's own JSON, so that it
// can be verified offline.
#pragma once

#include "receipts/receipt.h"

#include <functional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kReceiptJsonStart = "\n%%RECEIPT-JSON-V1\n";
inline constexpr std::string_view kReceiptJsonEnd = "\n%%RECEIPT-END\n";

// render_receipt_pdf's bytes, the start marker, write_receipt_json's bytes
// and the end marker; nothing else. A verifier takes the JSON from after
// the last start marker to before the final end marker: compact JSON holds
// no raw line feed, so neither marker can occur inside it. Fails only when
// the PDF cannot be built ("render receipt PDF: …").
Result<std::string> embed_receipt_json(const Receipt& r);

// The same bytes handed to sink in pieces of about a megabyte; the first
// failing sink call ends the stream with its error. A PDF that cannot be
// built fails before sink is first called.
Status stream_receipt_file(const Receipt& r, const std::function<Status(std::string_view)>& sink);

// The receipt file's first part: the saved PDF of writer, through sink. A
// PDF that cannot be built fails with "render receipt PDF: …" before sink
// is first called; a failing sink ends it with the sink's error.
class PdfWriter;
Status save_receipt_pdf(PdfWriter& writer, const std::function<Status(std::string_view)>& sink);

}  // namespace corvane
