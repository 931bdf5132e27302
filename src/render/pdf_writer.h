// The PDF writer: pages whose content is an operation list, saved to bytes.
// Wraps libharu; nothing else in the program touches it.
#pragma once

#include "base/error.h"
#include "render/page_layout.h"

#include <array>
#include <cstdint>
#include <functional>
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
// its 65,535-byte limit, memory) saving gives an error naming the library's
// code, never partial bytes. One thread at a time; any thread.
class PdfWriter {
 public:
  PdfWriter(std::string_view title_pdfdoc, float width_mm, float height_mm);
  ~PdfWriter();
  PdfWriter(PdfWriter&&) noexcept;
  PdfWriter& operator=(PdfWriter&&) noexcept;
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  void add_page(const PageOps& ops);
  size_t page_count() const;

  // Saves the document through sink in pieces of about 256 KiB, never
  // holding it whole; call once. The first failing sink call ends the save
  // with its error. A library failure fails before sink is first called
  // when it came while the pages were added.
  Status save(const std::function<Status(std::string_view)>& sink);
  // The saved document in one string; call once (instead of save).
  Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Advance widths of the 256 WinAnsiEncoding bytes in a standard font, in
// thousandths of the font size, as the writer's own font metrics give them.
const std::array<uint16_t, 256>& win_ansi_widths(Font f);

}  // namespace corvane
