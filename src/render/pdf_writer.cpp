#include "render/pdf_writer.h"

#include "render/text_encoding.h"

#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_pages.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <type_traits>

namespace corvane {

namespace {

struct DocDeleter {
  void operator()(HPDF_Doc d) const { HPDF_Free(d); }
};
using DocPtr = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocDeleter>;

// The first failure the library reports, by its handler or by a result.
struct Failure {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = 0;
  void note(HPDF_STATUS c, HPDF_STATUS d = 0) {
    if (code == HPDF_OK && c != HPDF_OK) code = c, detail = d;
  }
};

void on_library_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
  static_cast<Failure*>(user_data)->note(error_no, detail_no);
}

class PageWriter {
 public:
  PageWriter(HPDF_Doc doc, HPDF_Page page, std::array<HPDF_Font, 5>& fonts, Failure& failure)
      : doc_(doc), page_(page), fonts_(fonts), failure_(failure) {}

  void operator()(const op::SaveState&) { check(HPDF_Page_GSave(page_)); }
  void operator()(const op::RestoreState&) { check(HPDF_Page_GRestore(page_)); }
  void operator()(const op::BeginText&) { check(HPDF_Page_BeginText(page_)); }
  void operator()(const op::EndText&) { check(HPDF_Page_EndText(page_)); }
  void operator()(const op::MoveText& o) { check(HPDF_Page_MoveTextPos(page_, o.x, o.y)); }
  void operator()(const op::SetFont& o) {
    HPDF_Font f = font(o.font);
    if (f != nullptr) check(HPDF_Page_SetFontAndSize(page_, f, o.size));
  }
  void operator()(const op::SetLeading& o) { check(HPDF_Page_SetTextLeading(page_, o.leading)); }
  void operator()(const op::SetFillColour& o) { check(HPDF_Page_SetRGBFill(page_, o.c.r, o.c.g, o.c.b)); }
  void operator()(const op::SetStrokeColour& o) { check(HPDF_Page_SetRGBStroke(page_, o.c.r, o.c.g, o.c.b)); }
  void operator()(const op::SetLineWidth& o) { check(HPDF_Page_SetLineWidth(page_, o.width)); }
  void operator()(const op::ShowText& o) {
    if (o.text.empty()) {
      // libharu skips an empty text; the line keeps its Tj all the same.
      auto* attr = static_cast<HPDF_PageAttr>(page_->attr);
      check(HPDF_Stream_WriteStr(attr->stream, "() Tj\012"));
      return;
    }
    const std::string encoded = to_win_ansi(o.text);
    check(HPDF_Page_ShowText(page_, encoded.c_str()));
  }
  void operator()(const op::StrokeLine& o) {
    check(HPDF_Page_MoveTo(page_, o.x0, o.y0));
    check(HPDF_Page_LineTo(page_, o.x1, o.y1));
    check(HPDF_Page_Stroke(page_));
  }
  void operator()(const op::FillRect& o) {
    check(HPDF_Page_Rectangle(page_, o.x, o.y, o.w, o.h));
    check(HPDF_Page_Fill(page_));
  }
  void operator()(const op::LinkAnnotation& o) {
    const HPDF_Rect rect{o.x, o.y, o.x + o.w, o.y + o.h};
    HPDF_Annotation annot = HPDF_Page_CreateURILinkAnnot(page_, rect, o.uri.c_str());
    if (annot == nullptr) return failure_.note(HPDF_GetError(doc_));
    check(HPDF_LinkAnnot_SetBorderStyle(annot, 0, 0, 0));
    // libharu leaves /H out for invert (the PDF default); say it anyway, and
    // give the empty colour array that means "no colour".
    check(HPDF_Dict_AddName(annot, "H", "I"));
    check(HPDF_Dict_Add(annot, "C", HPDF_Array_New(doc_->mmgr)));
  }

 private:
  void check(HPDF_STATUS st) { failure_.note(st); }

  HPDF_Font font(Font f) {
    auto& slot = fonts_[static_cast<size_t>(f)];
    if (slot == nullptr) slot = HPDF_GetFont(doc_, std::string(font_name(f)).c_str(), "WinAnsiEncoding");
    if (slot == nullptr) failure_.note(HPDF_GetError(doc_));
    return slot;
  }

  HPDF_Doc doc_;
  HPDF_Page page_;
  std::array<HPDF_Font, 5>& fonts_;
  Failure& failure_;
};

Error library_error(const Failure& f) {
  return Error(fmt::format("PDF library error 0x{:04X} (detail {})", static_cast<unsigned long>(f.code),
                           static_cast<unsigned long>(f.detail)));
}

}  // namespace

struct PdfWriter::State {
  Failure failure;  // the library's handler writes here: its address stays put
  DocPtr doc;
  std::array<HPDF_Font, 5> fonts{};
  HPDF_Box box{};
};

PdfWriter::PdfWriter(std::string_view title_pdfdoc, float width_mm, float height_mm)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.box = HPDF_Box{0, 0, mm_to_pt(width_mm), mm_to_pt(height_mm)};
  s.doc.reset(HPDF_New(on_library_error, &s.failure));
  if (!s.doc) {
    s.failure.note(HPDF_FAILD_TO_ALLOC_MEM);
    return;
  }
  HPDF_Doc pdf = s.doc.get();
  s.failure.note(HPDF_SetInfoAttr(pdf, HPDF_INFO_TITLE, std::string(title_pdfdoc).c_str()));
  const HPDF_Date epoch{1970, 1, 1, 0, 0, 0, 'Z', 0, 0};
  s.failure.note(HPDF_SetInfoDateAttr(pdf, HPDF_INFO_CREATION_DATE, epoch));
  s.failure.note(HPDF_SetInfoDateAttr(pdf, HPDF_INFO_MOD_DATE, epoch));
  // The writer names itself as producer by default; the receipt carries no
  // information but its title.
  s.failure.note(HPDF_Dict_RemoveElement(pdf->info, "Producer"));
}

PdfWriter::~PdfWriter() = default;

void PdfWriter::add_page(const PageOps& ops) {
  State& s = *state_;
  if (s.failure.code != HPDF_OK) return;
  HPDF_Doc pdf = s.doc.get();
  HPDF_Page page = HPDF_AddPage(pdf);
  if (page == nullptr) return s.failure.note(HPDF_GetError(pdf));
  s.failure.note(HPDF_Page_SetWidth(page, s.box.right));
  s.failure.note(HPDF_Page_SetHeight(page, s.box.top));
  // Trim and crop box equal the media box; stated rather than left to the
  // reader's defaults.
  s.failure.note(HPDF_Dict_Add(page, "CropBox", HPDF_Box_Array_New(pdf->mmgr, s.box)));
  s.failure.note(HPDF_Dict_Add(page, "TrimBox", HPDF_Box_Array_New(pdf->mmgr, s.box)));
  PageWriter writer(pdf, page, s.fonts, s.failure);
  // Nothing more after a failure: the library's state is no longer sound.
  for (size_t i = 0; i < ops.size() && s.failure.code == HPDF_OK; ++i) std::visit(writer, ops[i]);
}

Result<std::string> PdfWriter::finish() {
  State& s = *state_;
  if (s.failure.code == HPDF_OK) s.failure.note(HPDF_SaveToStream(s.doc.get()));
  if (s.failure.code != HPDF_OK) return library_error(s.failure);
  HPDF_UINT32 size = HPDF_GetStreamSize(s.doc.get());
  std::string bytes(size, '\0');
  HPDF_UINT32 read = size;
  const HPDF_STATUS st = HPDF_ReadFromStream(s.doc.get(), reinterpret_cast<HPDF_BYTE*>(bytes.data()), &read);
  // The whole stream in one read may also report its end.
  if (st != HPDF_STREAM_EOF) s.failure.note(st);
  if (s.failure.code != HPDF_OK) return library_error(s.failure);
  if (read != size || size == 0) return Error(fmt::format("PDF library read back {} of {} bytes", read, size));
  s.doc.reset();
  return bytes;
}

}  // namespace corvane
