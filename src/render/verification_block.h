// The foot of the receipt page: how to verify it (link, code, drop
// address, QR code), the cryptographic provenance rows and the footer.
// Fixed positions, whatever the lists above drew.
#pragma once

#include "receipts/receipt.h"
#include "render/page_layout.h"

namespace corvane {

void push_verification_block(PageOps& ops, const Receipt& r);
void push_provenance_and_footer(PageOps& ops, const Receipt& r);

}  // namespace corvane
