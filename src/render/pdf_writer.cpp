#include "render/pdf_writer.h"

#include "render/text_encoding.h"

#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_pages.h>

#include <array>
#include <memory>
#include <new>
#include <type_traits>

namespace corvane {

namespace {

struct DocDeleter {
  void operator()(HPDF_Doc d) const { HPDF_Free(d); }
};
using DocPtr = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocDeleter>;

class PageWriter {
 public:
  PageWriter(HPDF_Doc doc, HPDF_Page page) : doc_(doc), page_(page) {}

  void operator()(const op::SaveState&) { HPDF_Page_GSave(page_); }
  void operator()(const op::RestoreState&) { HPDF_Page_GRestore(page_); }
  void operator()(const op::BeginText&) { HPDF_Page_BeginText(page_); }
  void operator()(const op::EndText&) { HPDF_Page_EndText(page_); }
  void operator()(const op::MoveText& o) { HPDF_Page_MoveTextPos(page_, o.x, o.y); }
  void operator()(const op::SetFont& o) { HPDF_Page_SetFontAndSize(page_, font(o.font), o.size); }
  void operator()(const op::SetLeading& o) { HPDF_Page_SetTextLeading(page_, o.leading); }
  void operator()(const op::SetFillColour& o) { HPDF_Page_SetRGBFill(page_, o.c.r, o.c.g, o.c.b); }
  void operator()(const op::SetStrokeColour& o) { HPDF_Page_SetRGBStroke(page_, o.c.r, o.c.g, o.c.b); }
  void operator()(const op::SetLineWidth& o) { HPDF_Page_SetLineWidth(page_, o.width); }
  void operator()(const op::ShowText& o) {
    if (o.text.empty()) {
      // libharu skips an empty text; the line keeps its Tj all the same.
      auto* attr = static_cast<HPDF_PageAttr>(page_->attr);
      HPDF_Stream_WriteStr(attr->stream, "() Tj\012");
      return;
    }
    const std::string encoded = to_win_ansi(o.text);
    HPDF_Page_ShowText(page_, encoded.c_str());
  }
  void operator()(const op::StrokeLine& o) {
    HPDF_Page_MoveTo(page_, o.x0, o.y0);
    HPDF_Page_LineTo(page_, o.x1, o.y1);
    HPDF_Page_Stroke(page_);
  }
  void operator()(const op::FillRect& o) {
    HPDF_Page_Rectangle(page_, o.x, o.y, o.w, o.h);
    HPDF_Page_Fill(page_);
  }
  void operator()(const op::LinkAnnotation& o) {
    const HPDF_Rect rect{o.x, o.y, o.x + o.w, o.y + o.h};
    HPDF_Annotation annot = HPDF_Page_CreateURILinkAnnot(page_, rect, o.uri.c_str());
    if (annot == nullptr) return;
    HPDF_LinkAnnot_SetBorderStyle(annot, 0, 0, 0);
    // libharu leaves /H out for invert (the PDF default); say it anyway, and
    // give the empty colour array that means "no colour".
    HPDF_Dict_AddName(annot, "H", "I");
    HPDF_Dict_Add(annot, "C", HPDF_Array_New(doc_->mmgr));
  }

 private:
  HPDF_Font font(Font f) {
    auto& slot = fonts_[static_cast<size_t>(f)];
    if (slot == nullptr) slot = HPDF_GetFont(doc_, std::string(font_name(f)).c_str(), "WinAnsiEncoding");
    return slot;
  }

  HPDF_Doc doc_;
  HPDF_Page page_;
  std::array<HPDF_Font, 5> fonts_{};
};

}  // namespace

std::string write_single_page_pdf(std::string_view title_pdfdoc, float width_mm, float height_mm,
                                  const PageOps& ops) {
  DocPtr doc(HPDF_New(nullptr, nullptr));
  if (!doc) throw std::bad_alloc();
  HPDF_Doc pdf = doc.get();

  HPDF_SetInfoAttr(pdf, HPDF_INFO_TITLE, std::string(title_pdfdoc).c_str());
  const HPDF_Date epoch{1970, 1, 1, 0, 0, 0, 'Z', 0, 0};
  HPDF_SetInfoDateAttr(pdf, HPDF_INFO_CREATION_DATE, epoch);
  HPDF_SetInfoDateAttr(pdf, HPDF_INFO_MOD_DATE, epoch);
  // The writer names itself as producer by default; the receipt carries no
  // information but its title.
  HPDF_Dict_RemoveElement(pdf->info, "Producer");

  HPDF_Page page = HPDF_AddPage(pdf);
  HPDF_Page_SetWidth(page, mm_to_pt(width_mm));
  HPDF_Page_SetHeight(page, mm_to_pt(height_mm));
  // Trim and crop box equal the media box; stated rather than left to the
  // reader's defaults.
  const HPDF_Box box{0, 0, mm_to_pt(width_mm), mm_to_pt(height_mm)};
  HPDF_Dict_Add(page, "CropBox", HPDF_Box_Array_New(pdf->mmgr, box));
  HPDF_Dict_Add(page, "TrimBox", HPDF_Box_Array_New(pdf->mmgr, box));

  PageWriter writer(pdf, page);
  for (const auto& o : ops) std::visit(writer, o);

  HPDF_SaveToStream(pdf);
  HPDF_UINT32 size = HPDF_GetStreamSize(pdf);
  std::string bytes(size, '\0');
  HPDF_ReadFromStream(pdf, reinterpret_cast<HPDF_BYTE*>(bytes.data()), &size);
  bytes.resize(size);
  return bytes;
}

}  // namespace corvane
