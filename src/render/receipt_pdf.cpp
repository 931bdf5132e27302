#include "render/receipt_pdf.h"

#include "render/activity_lists.h"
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
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
          static_cast<long>(hms.seconds().count())};
}

// "%Y-%m-%d %H:%M:%S UTC"
std::string anchored_form(UtcTime t) {
  const UtcFields f = utc_fields(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// "not monitored %Y-%m-%d %H:%M → %H:%M UTC  (reason)" and the immaterial suffix.
std::string gap_line(const GapEntry& g) {
  const UtcFields from = utc_fields(g.from);
  const UtcFields to = utc_fields(g.to);
  return fmt::format("not monitored {:04}-{:02}-{:02} {:02}:{:02} \u2192 {:02}:{:02} UTC  ({}){}", from.year,
                     from.month, from.day, from.hour, from.minute, to.hour, to.minute, g.reason,
                     g.material ? "" : "  \u2014 document unchanged, immaterial");
}

void push_header_and_fields(PageOps& ops, const Receipt& r) {
  const Manifest& m = r.signed_root.manifest;
  push_text(ops, "CORVANE", Font::helvetica_bold, colour::black, 18, 279, 22);
  push_text(ops, "v1 prototype", Font::helvetica_oblique, colour::black, 168, 280.5f, 9);
  push_text(ops, "Cryptographic AI-Use Attestation", Font::helvetica, colour::black, 18, 272.5f, 11);
  push_rule(ops, 268.5f);

  const std::string key = std::string(utf8_prefix(m.practitioner_pubkey_b64, 16)) + "\u2026";
  const std::string anchored = anchored_form(m.anchored_at);
  const LabelledRow rows[] = {
      {"Receipt ID", r.receipt_id, 261.5f},
      {"Matter", r.matter_reference ? std::string_view(*r.matter_reference) : "\u2014", 256.5f},
      {"Activity date", m.date, 251.5f},
      {"Anchored", anchored, 246.5f},
      {"Practitioner key", key, 241.5f},
  };
  push_labelled_rows(ops, rows, {Font::helvetica, Font::helvetica_bold, colour::black, 18, 56, 9});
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

// Draws the coverage row, its gap lines and the closing rule; returns the
// activity heading's y.
float push_coverage_block(PageOps& ops, const Coverage& c) {
  const StateText state = coverage_state_text(c);
  push_text(ops, "Coverage", Font::helvetica, colour::black, 18, 227.5f, 9);
  push_text(ops, state.text, Font::helvetica_bold, state.colour, 56, 227.5f, 9);
  float y = 222.5f;
  for (const auto& g : c.gaps) {
    push_text(ops, gap_line(g), Font::helvetica_oblique, colour::black, 56, y, 8);
    y -= 4;
  }
  // y now stands 4 mm below the last gap line, i.e. 222.5 − 4n.
  push_rule(ops, y - 2);
  return y - 9;
}

}  // namespace

PageOps receipt_page_ops(const Receipt& r) {
  PageOps ops;
  // Nine operations a line; the fixed blocks hold about 60 lines and a QR
  // code of some hundreds of squares.
  ops.reserve(9 * (64 + r.events.size()) + 1024);
  push_header_and_fields(ops, r);
  const float heading_y = r.coverage ? push_coverage_block(ops, *r.coverage) : 227.5f;
  push_activity_block(ops, r.events, heading_y);
  push_verification_block(ops, r);
  push_provenance_and_footer(ops, r);
  return ops;
}

std::string render_receipt_pdf(const Receipt& r) {
  return write_single_page_pdf(kTitlePdfDoc, kPageWidthMm, kPageHeightMm, receipt_page_ops(r));
}

}  // namespace corvane
