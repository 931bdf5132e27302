/*
 * Lays lines down pages: PageFlow keeps the current page plus a queue of pages finished by breaks,
 * which callers drain with take_finished and finally take_last. The bullet helpers call keep
 * before each line, so a list breaks only between items and its title repeats after a break.
 */
#include "render/page_flow.h"

#include <utility>

namespace corvane {

PageFlow::PageFlow(PageOps first, float y_start, float lowest_line, Continuation next)
    : y(y_start), page_(std::move(first)), lowest_line_(lowest_line), next_(std::move(next)) {}

void PageFlow::new_page(std::string_view heading) {
  finished_.push_back(std::move(page_));
  page_ = PageOps();
  // Sized like the page just finished, so a continuation page filled as fully needs no regrowth.
  page_.reserve(finished_.back().capacity());
  ++page_count_;
  if (next_.frame) next_.frame(page_);
  // From the first break on, the continuation's limits replace those given to the constructor.
  lowest_line_ = next_.lowest_line;
  y = next_.heading_y;
  if (heading.empty()) return;
  push_text(page_, heading, Font::helvetica_bold, colour::black, 18, y, 12);
  y -= 6;
}

bool PageFlow::keep(float depth, std::string_view heading) {
  if (fits(depth)) return false;
  new_page(heading);
  return true;
}

bool PageFlow::take_finished(PageOps& out) {
  if (finished_.empty()) return false;
  out = std::move(finished_.front());
  finished_.pop_front();
  return true;
}

void PageFlow::take_last(PageOps& out) {
  out = std::move(page_);
  page_ = PageOps();
}

void push_bullet_item(PageFlow& flow, std::string_view continued, std::string_view title, bool first,
                      std::span<const TextPart> item) {
  auto push_title = [&] {
    push_text(flow.ops(), title, Font::helvetica_bold, colour::black, 18, flow.y, 10);
    flow.y -= 4.5f;
  };
  if (first) {
    // Depth 4.5 leaves room for the title and the item's baseline below it, so the keep(0) below
    // cannot separate them.
    flow.keep(4.5f, continued);
    push_title();
  }
  // A break before a later item repeats the title under the continued heading.
  if (flow.keep(0, continued)) push_title();
  std::vector<TextPart> line;
  line.reserve(item.size() + 1);
  line.push_back({"\u2022 ", false});
  line.insert(line.end(), item.begin(), item.end());
  push_line(flow.ops(), line, Font::helvetica, colour::black, 22, flow.y, 9.5f);
  flow.y -= 4.5f;
}

void push_bullet_list(PageFlow& flow, std::string_view continued, std::string_view title,
                      const std::vector<std::string>& items) {
  if (items.empty()) return;
  for (size_t i = 0; i < items.size(); ++i) {
    const TextPart item{items[i], true};
    push_bullet_item(flow, continued, title, i == 0, {&item, 1});
  }
  end_bullet_list(flow);
}

}  // namespace corvane
