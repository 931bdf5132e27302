// Lines laid down the receipt's pages from the top: a block that would pass
// below the current page's lowest line continues on a new page.
#pragma once

#include "render/page_layout.h"

#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace corvane {

// How a continuation page begins: its frame, the y of the heading that says
// what continues, and the lowest baseline its lines may take.
struct Continuation {
  std::function<void(PageOps&)> frame;
  float heading_y = 0;
  float lowest_line = 0;
};

// Holds one page at a time: a finished page goes to the sink and is dropped.
class PageFlow {
 public:
  using Sink = std::function<void(PageOps&)>;

  // One page, never broken (for laying down a block on its own).
  explicit PageFlow(float y) : PageFlow({}, y, -std::numeric_limits<float>::infinity(), {}, {}) {}
  // Lines go onto first from y down to lowest_line, then onto continuation
  // pages; each page goes to sink when the next one starts and at finish.
  PageFlow(PageOps first, float y, float lowest_line, Continuation next, Sink sink);

  // The running y in mm: where the next line's baseline stands.
  float y;

  PageOps& ops() { return page_; }
  size_t page_count() const { return page_count_; }

  // Whether lines from y down to y − depth stay on this page.
  bool fits(float depth) const { return y - depth >= lowest_line_; }
  // Starts a continuation page: its frame, then the heading (Helvetica-Bold
  // 12, none when empty) with y 6 mm below it, or y at the heading's place.
  void new_page(std::string_view heading);
  // new_page(heading) unless depth fits; true when a page was started.
  bool keep(float depth, std::string_view heading);
  // Hands the last page to the sink.
  void finish();

 private:
  PageOps page_;
  size_t page_count_ = 1;
  float lowest_line_;
  Continuation next_;
  Sink sink_;
};

// A titled bullet list: nothing for no items; else the title (Helvetica-Bold
// 10 at x 18) and "• item" lines (Helvetica 9.5 at x 22) 4.5 mm apart, y
// then 1 mm below the last line's slot. The title stays with the first item;
// items that pass the page go on under the continued heading and the title
// again.
void push_bullet_list(PageFlow& flow, std::string_view continued, std::string_view title,
                      const std::vector<std::string>& items);

}  // namespace corvane
