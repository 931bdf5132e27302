#include "render/pdf_writer.h"

#include "render/pdf_module.h"

namespace corvane {

struct PdfWriter::State {
  std::unique_ptr<pdf::Document> doc;
  Error unavailable;  // why there is no document
};

PdfWriter::PdfWriter(std::string_view title_pdfdoc, float width_mm, float height_mm)
    : state_(std::make_unique<State>()) {
  auto module = pdf::pdf_module();
  if (module) {
    state_->doc = (*module)->new_document(title_pdfdoc, width_mm, height_mm);
  } else {
    state_->unavailable = module.error();
  }
}

PdfWriter::~PdfWriter() = default;
PdfWriter::PdfWriter(PdfWriter&&) noexcept = default;
PdfWriter& PdfWriter::operator=(PdfWriter&&) noexcept = default;

void PdfWriter::add_page(const PageOps& ops) {
  if (state_->doc) state_->doc->add_page(ops);
}

size_t PdfWriter::page_count() const { return state_->doc ? state_->doc->page_count() : 0; }

Status PdfWriter::save(const std::function<Status(std::string_view)>& sink) {
  if (!state_->doc) return state_->unavailable;
  return state_->doc->save(sink);
}

Result<std::string> PdfWriter::finish() {
  std::string bytes;
  auto st = save([&bytes](std::string_view piece) {
    bytes += piece;
    return ok_status();
  });
  if (!st) return std::move(st).error();
  if (bytes.empty()) return Error("PDF library saved no bytes");
  return bytes;
}

const std::array<uint16_t, 256>& win_ansi_widths(Font f) {
  static const std::array<uint16_t, 256> kNone{};
  auto module = pdf::pdf_module();
  return module ? (*module)->win_ansi_widths(f) : kNone;
}

Status load_pdf_libraries() {
  auto module = pdf::pdf_module();
  if (!module) return module.error();
  return ok_status();
}

}  // namespace corvane
