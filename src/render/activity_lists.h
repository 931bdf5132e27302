// The middle of the receipt page: what the receipt's events were.
#pragma once

#include "receipts/receipt.h"
#include "render/page_flow.h"

#include <string>
#include <vector>

namespace corvane {

// The line texts of the four bullet lists and the citation entries, each in
// event order. AppFocus, BrowserNav and CoverageGap events give no line.
struct ActivityLines {
  std::vector<std::string> ai_tool_use;
  std::vector<std::string> copies;
  std::vector<std::string> pastes;  // Paste and ContentPasted together
  std::vector<std::string> saved_files;
  std::vector<const CitationLookup*> citations;  // borrowed from the events
};

ActivityLines build_activity_lines(const std::vector<EventProof>& events);

// Draws the heading "Activity covered by this receipt" at flow.y, the four
// lists and the citation verdicts below it; what passes the page goes on
// under "Activity (continued)". flow.y ends below the last line.
void push_activity_block(PageFlow& flow, const std::vector<EventProof>& events);

}  // namespace corvane
