#include "render/page_flow.h"

#include <utility>

namespace corvane {

PageFlow::PageFlow(PageOps first, float y_start, float lowest_line, Continuation next, Sink sink)
    : y(y_start), page_(std::move(first)), lowest_line_(lowest_line), next_(std::move(next)), sink_(std::move(sink)) {}

void PageFlow::new_page(std::string_view heading) {
  if (sink_) sink_(page_);
  page_.clear();
  ++page_count_;
  if (next_.frame) next_.frame(page_);
  lowest_line_ = next_.lowest_line;
  y = next_.heading_y;
  if (heading.empty()) return;
  push_text(page_, heading, Font::helvetica_bold, colour::black, 18, y, 12);
  y -= 6;
}

void PageFlow::finish() {
  if (sink_) sink_(page_);
  page_.clear();
}

bool PageFlow::keep(float depth, std::string_view heading) {
  if (fits(depth)) return false;
  new_page(heading);
  return true;
}

void push_bullet_list(PageFlow& flow, std::string_view continued, std::string_view title,
                      const std::vector<std::string>& items) {
  if (items.empty()) return;
  auto push_title = [&] {
    push_text(flow.ops(), title, Font::helvetica_bold, colour::black, 18, flow.y, 10);
    flow.y -= 4.5f;
  };
  flow.keep(4.5f, continued);
  push_title();
  std::string line;
  for (const auto& item : items) {
    if (flow.keep(0, continued)) push_title();
    line.assign("\u2022 ");
    line += item;
    push_text(flow.ops(), line, Font::helvetica, colour::black, 22, flow.y, 9.5f);
    flow.y -= 4.5f;
  }
  flow.y -= 1;
}

}  // namespace corvane
