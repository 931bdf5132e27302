#include "render/activity_lists.h"

#include "receipts/ai_hosts.h"
#include "render/text_encoding.h"

#include <fmt/format.h>

#include <type_traits>

namespace corvane {

namespace {

constexpr std::string_view kActivityContinued = "Activity (continued)";

struct VerdictStyle {
  std::string_view label;
  Rgb colour;
};

VerdictStyle verdict_style(CitationVerdict v) {
  switch (v) {
    case CitationVerdict::verified: return {"VERIFIED", {0.1f, 0.55f, 0.2f}};
    case CitationVerdict::parties_mismatch: return {"PARTIES MISMATCH", {0.85f, 0.45f, 0.05f}};
    case CitationVerdict::not_found: return {"NOT FOUND", {0.8f, 0.1f, 0.1f}};
    case CitationVerdict::unverifiable: return {"UNVERIFIABLE", {0.45f, 0.45f, 0.45f}};
  }
  return {"UNVERIFIABLE", {0.45f, 0.45f, 0.45f}};
}

std::string pasted_source(const ContentPasted& p) {
  if (!p.source_app) return "(unknown source)";
  if (p.source_age_secs && is_ai_host(*p.source_app)) {
    return fmt::format("{}  ({}s before paste)", *p.source_app, *p.source_age_secs);
  }
  return *p.source_app;
}

std::string pasted_destination(const ContentPasted& p) {
  if (p.destination_doc_title && !p.destination_doc_title->empty()) {
    return fmt::format("{} \u2014 {}", p.destination_app, *p.destination_doc_title);
  }
  return p.destination_app;
}

}  // namespace

ActivityLines build_activity_lines(const std::vector<EventProof>& events) {
  ActivityLines lines;
  for (const auto& proof : events) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, AiToolUse>) {
            lines.ai_tool_use.push_back(
                fmt::format("{}  \u2014  {} chars in, {} chars out", k.tool_id, k.chars_in, k.chars_out));
          } else if constexpr (std::is_same_v<K, ContentCopied>) {
            lines.copies.push_back(fmt::format("{}  \u2192  pasteboard  ({} chars){}", k.source_app, k.length,
                                               is_ai_host(k.source_app) ? "  (AI source)" : ""));
          } else if constexpr (std::is_same_v<K, Paste>) {
            lines.pastes.push_back(fmt::format("{}  \u2192  {}  ({} chars)", k.source_app, k.dest_app, k.length));
          } else if constexpr (std::is_same_v<K, ContentPasted>) {
            lines.pastes.push_back(
                fmt::format("{}  \u2192  {}  ({} chars)", pasted_source(k), pasted_destination(k), k.length));
          } else if constexpr (std::is_same_v<K, FileSave>) {
            const std::string name = k.basename.empty() ? "." + k.extension : k.basename;
            lines.saved_files.push_back(fmt::format("{}  (sha256 {}\u2026)", name, utf8_prefix(k.file_hash, 16)));
          } else if constexpr (std::is_same_v<K, CitationLookup>) {
            lines.citations.push_back(&k);
          }
        },
        proof.event.kind);
  }
  return lines;
}

void push_activity_block(PageFlow& flow, const std::vector<EventProof>& events) {
  const ActivityLines lines = build_activity_lines(events);
  push_text(flow.ops(), "Activity covered by this receipt", Font::helvetica_bold, colour::black, 18, flow.y, 12);
  flow.y -= 6;
  push_bullet_list(flow, kActivityContinued, "AI tool usage", lines.ai_tool_use);
  push_bullet_list(flow, kActivityContinued, "Content copied (pasteboard)", lines.copies);
  push_bullet_list(flow, kActivityContinued, "Paste events", lines.pastes);
  push_bullet_list(flow, kActivityContinued, "Files saved", lines.saved_files);
  if (lines.citations.empty()) return;

  constexpr std::string_view title = "Citation verdicts (verified against Find Case Law)";
  auto push_title = [&] {
    push_text(flow.ops(), title, Font::helvetica_bold, colour::black, 18, flow.y, 10);
    flow.y -= 5;
  };
  // An entry's URL line stays with its verdict line, the title with the first entry.
  auto depth = [](const CitationLookup* c) { return c->canonical_url ? 4.0f : 0.0f; };
  flow.keep(5 + depth(lines.citations.front()), kActivityContinued);
  push_title();
  for (const CitationLookup* c : lines.citations) {
    if (flow.keep(depth(c), kActivityContinued)) push_title();
    const VerdictStyle style = verdict_style(c->status);
    push_text(flow.ops(), fmt::format("[{}]", style.label), Font::helvetica_bold, style.colour, 22, flow.y, 9.5f);
    push_text(flow.ops(), c->cite, Font::helvetica, colour::black, 50, flow.y, 9.5f);
    flow.y -= 4;
    if (c->canonical_url) {
      push_text(flow.ops(), *c->canonical_url, Font::courier, colour::black, 50, flow.y, 7.5f);
      flow.y -= 4;
    }
    flow.y -= 1;
  }
}

}  // namespace corvane
