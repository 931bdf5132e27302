// The PDF writer: pages whose content is an operation list, saved to bytes.
// Wraps libharu; nothing else in the program touches it.
#pragma once

#include "base/error.h"
#include "render/page_layout.h"

#include <memory>
#include <string>
#include <string_view>

namespace corvane {

// A document of pages of width × height mm each (media, crop and trim box),
// each page's content stream holding its operations in order, so pages can
// be handed over one at a time and dropped. Its information holds only the
// title (given in PDFDocEncoding) and creation and modification dates fixed
// at 1970-01-01 00:00:00 UTC, so the same input always gives the same
// bytes. Texts are shown in WinAnsiEncoding (see to_win_ansi). Saved
// uncompressed with the writer's default options.
// Every result of the library is checked: after any failure (a text over
// its 65,535-byte limit, memory) finish gives an error naming the library's
// code, never partial bytes.
class PdfWriter {
 public:
  PdfWriter(std::string_view title_pdfdoc, float width_mm, float height_mm);
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  void add_page(const PageOps& ops);
  // The saved document; call once.
  Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
