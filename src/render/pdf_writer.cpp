#include "render/pdf_writer.h"

#include "render/text_encoding.h"

#include <fmt/format.h>
#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_pages.h>
#include <hpdf_streams.h>

#include <array>
#include <memory>
#include <type_traits>

namespace corvane {

namespace {

// ---------------------------------------------------------------------------
// Where the writer reaches into libharu's own records, because its public
// calls cannot do these things. Checked against libharu 2.3.0 (Debian
// libhpdf-dev 2.3.0+dfsg-1+b1); each must be checked again against another
// version of the library:
//  1. the page's content stream (HPDF_PageAttr::stream), to write "() Tj"
//     for an empty text, which HPDF_Page_ShowText leaves out;
//  2. the document information (HPDF_Doc::info), to remove the "Producer"
//     entry the library adds itself;
//  3. the memory manager (HPDF_Doc::mmgr), to make the arrays of 4 and 5
//     and the stream of 6;
//  4. the page dictionary, to state "CropBox" and "TrimBox";
//  5. the link annotation's dictionary, to state "H" (invert) and "C" (an
//     empty array: no colour);
//  6. the document's save stream (HPDF_Doc::stream), set to a callback
//     writer before HPDF_SaveToStream (which keeps a stream it is given and
//     passes over HPDF_MemStream_FreeData for one that is not in memory), so
//     the saved document goes out in pieces instead of whole into memory.
namespace libharu {

HPDF_STATUS write_empty_text(HPDF_Page page) {
  return HPDF_Stream_WriteStr(static_cast<HPDF_PageAttr>(page->attr)->stream, "() Tj\012");
}

HPDF_STATUS remove_producer(HPDF_Doc doc) { return HPDF_Dict_RemoveElement(doc->info, "Producer"); }

HPDF_MMgr memory(HPDF_Doc doc) { return doc->mmgr; }

HPDF_STATUS add_crop_and_trim_boxes(HPDF_Doc doc, HPDF_Page page, HPDF_Box box) {
  HPDF_STATUS st = HPDF_Dict_Add(page, "CropBox", HPDF_Box_Array_New(memory(doc), box));
  if (st == HPDF_OK) st = HPDF_Dict_Add(page, "TrimBox", HPDF_Box_Array_New(memory(doc), box));
  return st;
}

HPDF_STATUS set_invert_and_no_colour(HPDF_Doc doc, HPDF_Annotation annot) {
  HPDF_STATUS st = HPDF_Dict_AddName(annot, "H", "I");
  if (st == HPDF_OK) st = HPDF_Dict_Add(annot, "C", HPDF_Array_New(memory(doc)));
  return st;
}

// Saves through write, which gets data back from stream_data.
HPDF_STATUS save_through(HPDF_Doc doc, HPDF_Stream_Write_Func write, void* data) {
  HPDF_Stream stream = HPDF_CallbackWriter_New(memory(doc), write, data);
  if (stream == nullptr) return HPDF_FAILD_TO_ALLOC_MEM;
  if (doc->stream != nullptr) HPDF_Stream_Free(doc->stream);
  doc->stream = stream;
  return HPDF_SaveToStream(doc);
}

void* stream_data(HPDF_Stream stream) { return stream->attr; }

}  // namespace libharu
// ---------------------------------------------------------------------------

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
      check(libharu::write_empty_text(page_));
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
    check(libharu::set_invert_and_no_colour(doc_, annot));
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
  size_t pages = 0;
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
  s.failure.note(libharu::remove_producer(pdf));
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
  s.failure.note(libharu::add_crop_and_trim_boxes(pdf, page, s.box));
  ++s.pages;
  PageWriter writer(pdf, page, s.fonts, s.failure);
  // Nothing more after a failure: the library's state is no longer sound.
  for (size_t i = 0; i < ops.size() && s.failure.code == HPDF_OK; ++i) std::visit(writer, ops[i]);
}

namespace {

constexpr size_t kSaveChunk = size_t{256} << 10;

// What the callback writer hands the saved bytes to.
struct SaveSink {
  const std::function<Status(std::string_view)>& sink;
  std::string buf;
  Status status = ok_status();
};

HPDF_STATUS write_to_sink(HPDF_Stream stream, const HPDF_BYTE* data, HPDF_UINT size) {
  auto& s = *static_cast<SaveSink*>(libharu::stream_data(stream));
  s.buf.append(reinterpret_cast<const char*>(data), size);
  if (s.buf.size() < kSaveChunk) return HPDF_OK;
  s.status = s.sink(s.buf);
  s.buf.clear();
  return s.status ? HPDF_OK : HPDF_FILE_IO_ERROR;
}

}  // namespace

PdfWriter::PdfWriter(PdfWriter&&) noexcept = default;
PdfWriter& PdfWriter::operator=(PdfWriter&&) noexcept = default;

size_t PdfWriter::page_count() const { return state_->pages; }

Status PdfWriter::save(const std::function<Status(std::string_view)>& sink) {
  State& s = *state_;
  if (s.failure.code != HPDF_OK) return library_error(s.failure);
  SaveSink out{sink, {}};
  out.buf.reserve(kSaveChunk + (16 << 10));
  s.failure.note(libharu::save_through(s.doc.get(), write_to_sink, &out));
  // The library may not note a failure of the writer itself.
  if (!out.status) return std::move(out.status).error();
  if (s.failure.code != HPDF_OK) return library_error(s.failure);
  s.doc.reset();
  if (out.buf.empty()) return ok_status();
  return sink(out.buf);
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
  using Table = std::array<std::array<uint16_t, 256>, 5>;
  static const Table tables = [] {
    Table t{};
    DocPtr doc(HPDF_New(nullptr, nullptr));
    for (size_t k = 0; doc && k < t.size(); ++k) {
      const std::string name(font_name(static_cast<Font>(k)));
      HPDF_Font font = HPDF_GetFont(doc.get(), name.c_str(), "WinAnsiEncoding");
      if (font == nullptr) continue;
      for (size_t b = 0; b < 256; ++b) {
        const HPDF_BYTE byte = static_cast<HPDF_BYTE>(b);
        t[k][b] = static_cast<uint16_t>(HPDF_Font_TextWidth(font, &byte, 1).width);
      }
    }
    return t;
  }();
  return tables[static_cast<size_t>(f)];
}

}  // namespace corvane
