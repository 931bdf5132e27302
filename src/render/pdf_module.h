// The PDF and QR libraries (libharu, with libpng and zlib, and qrcodegen)
// as a module of their own (corvane-pdf.so), loaded when the first receipt
// is made, so that an agent that makes none never maps them. The module
// holds the halves of the PDF writer and the QR encoder that call the
// libraries (pdf_libraries.h); PdfWriter, win_ansi_widths and encode_qr
// reach them through this table. Its one C entry point hands it out when
// asked with the interface version it was built with (else nullptr).
#pragma once

#include "base/error.h"
#include "render/page_layout.h"
#include "render/qr.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace corvane::pdf {

// A document being written, as PdfWriter describes it.
class Document {
 public:
  virtual ~Document() = default;
  virtual void add_page(const PageOps& ops) = 0;
  virtual size_t page_count() const = 0;
  virtual Status save(const std::function<Status(std::string_view)>& sink) = 0;
};

// Raised whenever the table or a type it passes changes.
inline constexpr unsigned kModuleInterface = 1;
inline constexpr char kModuleFile[] = "corvane-pdf.so";
inline constexpr char kModuleEntry[] = "corvane_pdf_module";

struct ModuleApi {
  std::unique_ptr<Document> (*new_document)(std::string_view title_pdfdoc, float width_mm, float height_mm);
  const std::array<uint16_t, 256>& (*win_ansi_widths)(Font f);
  std::optional<QrMatrix> (*encode_qr)(std::string_view text);
};

// The module from module_dir(), loaded on the first call; or why it could
// not be ("the PDF and QR libraries could not be loaded: …"). Any thread.
Result<const ModuleApi*> pdf_module();

}  // namespace corvane::pdf

extern "C" const corvane::pdf::ModuleApi* corvane_pdf_module(unsigned interface_version);
