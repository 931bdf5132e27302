// Lines laid down the receipt's pages from the top: a block that would pass
// below the current page's lowest line continues on a new page.
#pragma once

#include "render/page_layout.h"

#include <deque>
#include <functional>
#include <limits>
#include <span>
#include <string>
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

// Holds the page being laid down; a page finished by a break waits until it
// is taken, so pages can be handed on one at a time.
class PageFlow {
 public:
  // One page, never broken (for laying down a block on its own).
  explicit PageFlow(float y) : PageFlow({}, y, -std::numeric_limits<float>::infinity(), {}) {}
  // Lines go onto first from y down to lowest_line, then onto continuation
  // pages.
  PageFlow(PageOps first, float y, float lowest_line, Continuation next);

  // The running y in mm: where the next line's baseline stands.
  float y;

  PageOps& ops() { return page_; }
  size_t page_count() const { return page_count_; }

  // Whether lines from y down to y − depth stay on this page.
  bool fits(float depth) const { return y - depth >= lowest_line_; }
  // Finishes this page and starts a continuation page: its frame, then the
  // heading (Helvetica-Bold 12, none when empty) with y 6 mm below it, or y
  // at the heading's place.
  void new_page(std::string_view heading);
  // new_page(heading) unless depth fits; true when a page was started.
  bool keep(float depth, std::string_view heading);

  // Moves the oldest page finished by new_page into out; false when none waits.
  bool take_finished(PageOps& out);
  // Moves the page being laid down into out, as the last one.
  void take_last(PageOps& out);

 private:
  PageOps page_;
  std::deque<PageOps> finished_;
  size_t page_count_ = 1;
  float lowest_line_;
  Continuation next_;
};

// One item of a titled bullet list at flow.y: "• " and the item's parts
// (fitted, Helvetica 9.5 at x 22), y then 4.5 mm lower. The list's title
// (Helvetica-Bold 10 at x 18) comes before its first item, on the same page,
// and again at the top of each continuation page, under the continued
// heading.
void push_bullet_item(PageFlow& flow, std::string_view continued, std::string_view title, bool first,
                      std::span<const TextPart> item);
// After a list's last item: y 1 mm below its slot.
inline void end_bullet_list(PageFlow& flow) { flow.y -= 1; }

// A titled bullet list of whole texts: nothing for no items, else each item
// and the end of the list.
void push_bullet_list(PageFlow& flow, std::string_view continued, std::string_view title,
                      const std::vector<std::string>& items);

}  // namespace corvane
