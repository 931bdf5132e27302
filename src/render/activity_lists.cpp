/*
 * Turns a receipt's events into the activity part of the page. Each event kind maps to one of four
 * bullet lists and a line of text parts, and citation lookups get verdict entries of their own.
 * ActivityCursor draws all of it onto a PageFlow, at most one unit per step. It makes one pass
 * over the disclosed events per list, in kListOrder, and then one pass for citations. It keeps
 * only its part, an event index and a started flag, so it copies no events. build_activity_lines
 * yields the same lines as plain strings, and push_activity_block runs the cursor to completion.
 */
#include "render/activity_lists.h"

#include "receipts/ai_hosts.h"
#include "render/text_encoding.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace corvane {

namespace {

// The heading a list or the citations carry on after moving past the page.
constexpr std::string_view kActivityContinued = "Activity (continued)";

struct VerdictStyle {
  std::string_view label;
  Rgb colour;
};

VerdictStyle verdict_style(CitationVerdict v) {
  switch (v) {
    case CitationVerdict::verified:
      return {"VERIFIED", {0.1f, 0.55f, 0.2f}};
    case CitationVerdict::parties_mismatch:
      return {"PARTIES MISMATCH", {0.85f, 0.45f, 0.05f}};
    case CitationVerdict::not_found:
      return {"NOT FOUND", {0.8f, 0.1f, 0.1f}};
    case CitationVerdict::unverifiable:
      return {"UNVERIFIABLE", {0.45f, 0.45f, 0.45f}};
  }
  // Reached only for a value outside the four enumerators, which is shown as unverifiable.
  return {"UNVERIFIABLE", {0.45f, 0.45f, 0.45f}};
}

// The source part of a pasted line: the app, and the age for an AI host.
void pasted_source(const ContentPasted& p, std::vector<TextPart>& out) {
  if (!p.source_app) {
    out.push_back({"(unknown source)", false});
    return;
  }
  out.push_back({*p.source_app, true});
  // The age is added only when it is known and the source app is an AI host.
  if (p.source_age_secs && is_ai_host(*p.source_app)) {
    out.push_back({fmt::format("  ({}s before paste)", *p.source_age_secs), false});
  }
}

// The destination part: the app, and " — title" when there is one.
void pasted_destination(const ContentPasted& p, std::vector<TextPart>& out) {
  out.push_back({p.destination_app, true});
  // An empty title is treated like a missing one, so no bare dash is drawn.
  if (p.destination_doc_title && !p.destination_doc_title->empty()) {
    out.push_back({" \u2014 ", false});
    out.push_back({*p.destination_doc_title, true});
  }
}

// The lists in the order the page shows them.
constexpr ActivityList kListOrder[] = {ActivityList::ai_tool_use, ActivityList::copies, ActivityList::pastes,
                                       ActivityList::saved_files};

std::string_view list_title(ActivityList l) {
  switch (l) {
    case ActivityList::ai_tool_use:
      return "AI tool usage";
    case ActivityList::copies:
      return "Content copied (pasteboard)";
    case ActivityList::pastes:
      return "Paste events";
    case ActivityList::saved_files:
      return "Files saved";
  }
  return "";
}

constexpr std::string_view kCitationTitle = "Citation verdicts (verified against Find Case Law)";

// An entry's address line stays with its verdict line.
float citation_depth(const CitationLookup& c) { return c.canonical_url ? 4.0f : 0.0f; }

}  // namespace

// Must agree with activity_line: step_list dereferences activity_line(e) without a check for every
// event this puts in a list.
std::optional<ActivityList> activity_list(const Event& e) {
  if (std::holds_alternative<AiToolUse>(e.kind)) return ActivityList::ai_tool_use;
  if (std::holds_alternative<ContentCopied>(e.kind)) return ActivityList::copies;
  if (std::holds_alternative<Paste>(e.kind) || std::holds_alternative<ContentPasted>(e.kind))
    return ActivityList::pastes;
  if (std::holds_alternative<FileSave>(e.kind)) return ActivityList::saved_files;
  return std::nullopt;
}

// In each line the parts flagged true are the names. A FileSave with an empty basename shows its
// extension, for example ".pdf", followed by a shortened hash and an ellipsis.
std::optional<ActivityLine> activity_line(const Event& e) {
  return std::visit(
      [](const auto& k) -> std::optional<ActivityLine> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, AiToolUse>) {
          return ActivityLine{ActivityList::ai_tool_use,
                              {{k.tool_id, true},
                               {fmt::format("  \u2014  {} chars in, {} chars out", k.chars_in, k.chars_out), false}}};
        } else if constexpr (std::is_same_v<K, ContentCopied>) {
          return ActivityLine{ActivityList::copies,
                              {{k.source_app, true},
                               {fmt::format("  \u2192  pasteboard  ({} chars){}", k.length,
                                            is_ai_host(k.source_app) ? "  (AI source)" : ""),
                                false}}};
        } else if constexpr (std::is_same_v<K, Paste>) {
          return ActivityLine{ActivityList::pastes,
                              {{k.source_app, true},
                               {"  \u2192  ", false},
                               {k.dest_app, true},
                               {fmt::format("  ({} chars)", k.length), false}}};
        } else if constexpr (std::is_same_v<K, ContentPasted>) {
          // Built piece by piece because the source and destination parts vary in number.
          ActivityLine line{ActivityList::pastes, {}};
          pasted_source(k, line.parts);
          line.parts.push_back({"  \u2192  ", false});
          pasted_destination(k, line.parts);
          line.parts.push_back({fmt::format("  ({} chars)", k.length), false});
          return line;
        } else if constexpr (std::is_same_v<K, FileSave>) {
          return ActivityLine{ActivityList::saved_files,
                              {{k.basename.empty() ? "." + k.extension : k.basename, true},
                               {fmt::format("  (sha256 {}\u2026)", utf8_prefix(k.file_hash, 16)), false}}};
        } else {
          return std::nullopt;
        }
      },
      e.kind);
}

ActivityLines build_activity_lines(const std::vector<EventProof>& events) {
  ActivityLines lines;
  for (const auto& proof : events) {
    // Citations are collected before the line check, because CitationLookup yields no activity
    // line.
    if (const auto* c = std::get_if<CitationLookup>(&proof.event.kind)) lines.citations.push_back(c);
    auto line = activity_line(proof.event);
    if (!line) continue;
    // Indexing by the enum value needs this array to follow the ActivityList enumerator order.
    std::vector<std::string>* lists[] = {&lines.ai_tool_use, &lines.copies, &lines.pastes, &lines.saved_files};
    lists[static_cast<size_t>(line->list)]->push_back(joined_text(line->parts));
  }
  return lines;
}

void ActivityCursor::next_part() {
  // Relies on the Part enumerators being in drawing order. The index and flag are reset so that
  // each part scans all events from the first.
  part_ = static_cast<Part>(static_cast<int>(part_) + 1);
  next_ = 0;
  started_ = false;
}

bool ActivityCursor::step(PageFlow& flow, const DisclosedEvents& events) {
  // A part with nothing left to draw returns false, and the switch then runs again for the next
  // part. Each call therefore draws one unit, or returns false only at done.
  for (;;) {
    switch (part_) {
      case Part::heading:
        push_text(flow.ops(), "Activity covered by this receipt", Font::helvetica_bold, colour::black, 18, flow.y, 12);
        flow.y -= 6;
        next_part();
        return true;
      case Part::ai_tool_use:
      case Part::copies:
      case Part::pastes:
      case Part::saved_files:
        if (step_list(flow, events)) return true;
        break;
      case Part::citations:
        if (step_citation(flow, events)) return true;
        break;
      case Part::done:
        return false;
    }
  }
}

// Draws the list's next item; false (and on to the next part) when none is left.
bool ActivityCursor::step_list(PageFlow& flow, const DisclosedEvents& events) {
  // Part's list enumerators map onto kListOrder by offset. For example Part::pastes (3) minus
  // Part::ai_tool_use (1) gives index 2, which is pastes.
  const ActivityList list = kListOrder[static_cast<int>(part_) - static_cast<int>(Part::ai_tool_use)];
  for (; next_ < events.size(); ++next_) {
    const Event& e = events.at(next_);
    if (activity_list(e) != list) continue;
    // !started_ asks for the list title ahead of the first item.
    push_bullet_item(flow, kActivityContinued, list_title(list), !started_, activity_line(e)->parts);
    started_ = true;
    // Needed because the return skips the loop's own increment.
    ++next_;
    return true;
  }
  // A list that matched no event draws nothing at all, not even its title.
  if (started_) end_bullet_list(flow);
  next_part();
  return false;
}

bool ActivityCursor::step_citation(PageFlow& flow, const DisclosedEvents& events) {
  auto push_title = [&] {
    push_text(flow.ops(), kCitationTitle, Font::helvetica_bold, colour::black, 18, flow.y, 10);
    flow.y -= 5;
  };
  for (; next_ < events.size(); ++next_) {
    const auto* c = std::get_if<CitationLookup>(&events.at(next_).kind);
    if (c == nullptr) continue;
    // The title stays with the first entry.
    if (!started_) {
      // Keeps room for the title and the first entry together, so the title is not left alone at
      // the bottom of a page.
      flow.keep(5 + citation_depth(*c), kActivityContinued);
      push_title();
      started_ = true;
    }
    // Whenever keep reports true, the title is drawn again above this entry.
    if (flow.keep(citation_depth(*c), kActivityContinued)) push_title();
    const VerdictStyle style = verdict_style(c->status);
    push_text(flow.ops(), fmt::format("[{}]", style.label), Font::helvetica_bold, style.colour, 22, flow.y, 9.5f);
    push_text(flow.ops(), c->cite, Font::helvetica, colour::black, 50, flow.y, 9.5f);
    flow.y -= 4;
    if (c->canonical_url) {
      push_text(flow.ops(), *c->canonical_url, Font::courier, colour::black, 50, flow.y, 7.5f);
      // Matches the 4 that citation_depth counts for the address line.
      flow.y -= 4;
    }
    flow.y -= 1;
    // Advances past this entry, since the return skips the loop's increment.
    ++next_;
    return true;
  }
  next_part();
  return false;
}

void push_activity_block(PageFlow& flow, const std::vector<EventProof>& events) {
  // The view borrows events, which outlive the loop below.
  const ProofEvents view(events);
  ActivityCursor cursor;
  while (cursor.step(flow, view)) {
  }
}

}  // namespace corvane
