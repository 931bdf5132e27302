#include "render/receipt_pdf.h"

#include "render/activity_lists.h"
#include "render/page_flow.h"
#include "render/pdf_writer.h"
#include "render/text_encoding.h"
#include "render/verification_block.h"

#include <fmt/format.h>

#include <chrono>

namespace corvane {

namespace {

// The title in PDFDocEncoding, where 0x84 is the em dash.
constexpr std::string_view kTitlePdfDoc = "Corvane \x84 AI-Use Attestation";

struct UtcFields {
  int year;
  unsigned month, day;
  long hour, minute, second;
};

// Calendar fields of t in UTC; a fraction of a second is dropped.
UtcFields utc_fields(UtcTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{floor<seconds>(t) - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<long>(hms.hours().count()),
          static_cast<long>(hms.minutes().count()),
          static_cast<long>(hms.seconds().count())};
}

// "%Y-%m-%d %H:%M:%S UTC"
std::string anchored_form(UtcTime t) {
  const UtcFields f = utc_fields(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// "not monitored %Y-%m-%d %H:%M → %H:%M UTC  (reason)" and the immaterial
// suffix; the reason may be shortened, the times and the suffix not.
std::vector<TextPart> gap_line(const GapEntry& g) {
  const UtcFields from = utc_fields(g.from);
  const UtcFields to = utc_fields(g.to);
  return {{fmt::format("not monitored {:04}-{:02}-{:02} {:02}:{:02} \u2192 {:02}:{:02} UTC  (", from.year, from.month,
                       from.day, from.hour, from.minute, to.hour, to.minute),
           false},
          {g.reason, true},
          {g.material ? ")" : ")  \u2014 document unchanged, immaterial", false}};
}

// The first page's lines stop 2 mm above the verification block's rule at
// 88 mm; a continuation page's run down to 20 mm.
constexpr float kFirstPageLowestLine = 90;
constexpr float kContinuationLowestLine = 20;
constexpr float kContinuationHeadingY = 247.5f;

constexpr RowStyle kFieldRowStyle{Font::helvetica, Font::helvetica_bold, colour::black, 18, 56, 9};

// The header every page starts with.
void push_frame(PageOps& ops) {
  push_text(ops, "CORVANE", Font::helvetica_bold, colour::black, 18, 279, 22);
  push_text(ops, "v1 prototype", Font::helvetica_oblique, colour::black, 168, 280.5f, 9);
  push_text(ops, "Cryptographic AI-Use Attestation", Font::helvetica, colour::black, 18, 272.5f, 11);
  push_rule(ops, 268.5f);
}

// A continuation page names its receipt: the header, the Receipt ID row and
// a rule 7 mm above the continued heading.
void push_continuation_frame(PageOps& ops, const Receipt& r) {
  push_frame(ops);
  const LabelledRow row{"Receipt ID", r.receipt_id, 261.5f};
  push_labelled_rows(ops, {&row, 1}, kFieldRowStyle);
  push_rule(ops, kContinuationHeadingY + 7);
}

void push_header_and_fields(PageOps& ops, const Receipt& r) {
  const Manifest& m = r.signed_root.manifest;
  push_frame(ops);

  const std::string key = std::string(utf8_prefix(m.practitioner_pubkey_b64, 16)) + "\u2026";
  const std::string anchored = anchored_form(m.anchored_at);
  const LabelledRow rows[] = {
      {"Receipt ID", r.receipt_id, 261.5f},
      {"Matter", r.matter_reference ? std::string_view(*r.matter_reference) : "\u2014", 256.5f},
      {"Activity date", m.date, 251.5f},
      {"Anchored", anchored, 246.5f},
      {"Practitioner key", key, 241.5f},
  };
  push_labelled_rows(ops, rows, kFieldRowStyle);
  push_rule(ops, 234.5f);
}

struct StateText {
  std::string text;
  Rgb colour;
};

StateText coverage_state_text(const Coverage& c) {
  switch (c.state) {
    case CoverageState::full:
      return {c.gaps.empty() ? "Continuous monitoring \u2014 no coverage gaps"
                             : "Continuous for this document \u2014 gap(s) reconciled (file unchanged)",
              colour::green};
    case CoverageState::partial: {
      size_t material = 0;
      for (const auto& g : c.gaps) material += g.material ? 1 : 0;
      return {fmt::format("Partial \u2014 {} coverage gap(s) disclosed", material), colour::amber};
    }
    case CoverageState::degraded:
      return {"Degraded \u2014 paste-binding was unavailable", colour::amber};
  }
  return {"", colour::amber};
}

}  // namespace

ReceiptPageMaker::ReceiptPageMaker(const Receipt& head)
    : head_(head),
      flow_({}, 227.5f, kFirstPageLowestLine,
            {[&head](PageOps& ops) { push_continuation_frame(ops, head); }, kContinuationHeadingY,
             kContinuationLowestLine}),
      stage_(head.coverage ? Stage::gaps : Stage::activity) {
  PageOps& first = flow_.ops();
  // Nine operations a line; the fixed blocks hold about 60 lines and a QR
  // code of some hundreds of squares.
  first.reserve(9 * 128 + 1024);
  push_header_and_fields(first, head);
  if (head.coverage) {
    const StateText state = coverage_state_text(*head.coverage);
    push_text(first, "Coverage", Font::helvetica, colour::black, 18, 227.5f, 9);
    push_text(first, state.text, Font::helvetica_bold, state.colour, 56, 227.5f, 9);
    flow_.y = 222.5f;
  }
}

void ReceiptPageMaker::step(const DisclosedEvents& events) {
  switch (stage_) {
    case Stage::gaps: {
      const auto& gaps = head_.coverage->gaps;
      if (gap_ == gaps.size()) {
        stage_ = Stage::close_coverage;
        return;
      }
      flow_.keep(0, "Coverage (continued)");
      push_line(flow_.ops(), gap_line(gaps[gap_++]), Font::helvetica_oblique, colour::black, 56, flow_.y, 8);
      flow_.y -= 4;
      return;
    }
    case Stage::close_coverage:
      // flow.y stands 4 mm below the last gap line. A new page's frame
      // closes the block in place of the rule.
      if (!flow_.fits(9)) {
        flow_.new_page("");
      } else {
        push_rule(flow_.ops(), flow_.y - 2);
        flow_.y -= 9;
      }
      stage_ = Stage::activity;
      return;
    case Stage::activity:
      if (!activity_.step(flow_, events)) stage_ = Stage::last_page;
      return;
    case Stage::last_page:
    case Stage::done:
      return;
  }
}

bool ReceiptPageMaker::next_page(const DisclosedEvents& events, PageOps& out) {
  while (stage_ != Stage::last_page && stage_ != Stage::done) {
    if (flow_.take_finished(out)) break;
    step(events);
  }
  if (stage_ == Stage::done) return false;
  if (stage_ == Stage::last_page && !flow_.take_finished(out)) {
    flow_.take_last(out);
    stage_ = Stage::done;
  }
  // The verification block closes the first page, after its lines.
  if (first_) {
    push_verification_block(out, head_);
    push_provenance_and_footer(out, head_);
    first_ = false;
  }
  return true;
}

void for_each_receipt_page(const Receipt& r, const std::function<void(PageOps&)>& sink) {
  const ProofEvents events(r.events);
  ReceiptPageMaker maker(r);
  PageOps page;
  while (maker.next_page(events, page)) sink(page);
}

std::vector<PageOps> receipt_pages(const Receipt& r) {
  std::vector<PageOps> pages;
  for_each_receipt_page(r, [&pages](PageOps& page) { pages.push_back(std::move(page)); });
  return pages;
}

PdfWriter receipt_pdf_writer() { return PdfWriter(kTitlePdfDoc, kPageWidthMm, kPageHeightMm); }

Result<std::string> render_receipt_pdf(const Receipt& r) {
  PdfWriter writer = receipt_pdf_writer();
  for_each_receipt_page(r, [&writer](PageOps& page) { writer.add_page(page); });
  return writer.finish();
}

}  // namespace corvane
