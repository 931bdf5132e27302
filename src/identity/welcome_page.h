// The onboarding page: one self-contained HTML document (inline style and
// script, nothing loaded from elsewhere), served unchanged for GET "/".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// UTF-8, ending with a line feed after the closing html tag.
std::string_view welcome_page_html();

// The fields the page is served with besides its Content-Type: never
// cached, no Referer to wherever it leads, never inside another page's
// frame, and a policy that runs only the page's own style and script (by
// their hashes) and lets it talk only to its own origin.
const std::vector<std::pair<std::string, std::string>>& welcome_page_headers();

}  // namespace corvane
