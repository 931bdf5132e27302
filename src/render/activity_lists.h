// The middle of the receipt page: what the receipt's events were.
#pragma once

#include "receipts/receipt.h"
#include "render/page_flow.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane {

enum class ActivityList { ai_tool_use, copies, pastes, saved_files };

// The line an event adds to its list: the item's parts after the bullet,
// the names among them marked cut. None for the kinds no list shows
// (CitationLookup has entries of its own; AppFocus, BrowserNav and
// CoverageGap show nothing).
struct ActivityLine {
  ActivityList list;
  std::vector<TextPart> parts;
};
std::optional<ActivityLine> activity_line(const Event& e);
// The list of activity_line(e), without making the line.
std::optional<ActivityList> activity_list(const Event& e);

// The line texts of the four bullet lists and the citation entries, each in
// event order.
struct ActivityLines {
  std::vector<std::string> ai_tool_use;
  std::vector<std::string> copies;
  std::vector<std::string> pastes;  // Paste and ContentPasted together
  std::vector<std::string> saved_files;
  std::vector<const CitationLookup*> citations;  // borrowed from the events
};
ActivityLines build_activity_lines(const std::vector<EventProof>& events);

// Lays the activity block down one drawn unit at a time, so that a page can
// be handed on as soon as it is full: the heading "Activity covered by this
// receipt" at flow.y, then the four lists and the citation verdicts, each
// found by a pass over the events. What passes the page goes on under
// "Activity (continued)". Holds no event: they are read at each step.
class ActivityCursor {
 public:
  // Draws the next unit; false once the block is complete (flow.y then
  // stands below its last line).
  bool step(PageFlow& flow, const DisclosedEvents& events);

 private:
  enum class Part { heading, ai_tool_use, copies, pastes, saved_files, citations, done };
  bool step_list(PageFlow& flow, const DisclosedEvents& events);
  bool step_citation(PageFlow& flow, const DisclosedEvents& events);
  void next_part();

  Part part_ = Part::heading;
  size_t next_ = 0;       // the next event this part looks at
  bool started_ = false;  // whether this part drew its first item
};

// The whole block onto one flow.
void push_activity_block(PageFlow& flow, const std::vector<EventProof>& events);

}  // namespace corvane
