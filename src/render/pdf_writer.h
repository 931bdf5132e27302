// The PDF writer: one page whose content is an operation list, saved to
// bytes. Wraps libharu; nothing else in the program touches it.
#pragma once

#include "render/page_layout.h"

#include <string>
#include <string_view>

namespace corvane {

// A document of one page of width × height mm (media, crop and trim box)
// whose content stream holds ops in order. Its information holds only the title (given in
// PDFDocEncoding) and creation and modification dates fixed at 1970-01-01
// 00:00:00 UTC, so the same input always gives the same bytes. Texts are
// shown in WinAnsiEncoding (see to_win_ansi). Saved uncompressed with the
// writer's default options. No error result: every operation is valid for
// any operand; only memory exhaustion escapes, as std::bad_alloc.
std::string write_single_page_pdf(std::string_view title_pdfdoc, float width_mm, float height_mm,
                                  const PageOps& ops);

}  // namespace corvane
