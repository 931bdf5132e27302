// The onboarding page: one self-contained HTML document (inline style and
// script, nothing loaded from elsewhere), served unchanged for GET "/".
#pragma once

#include <string_view>

namespace corvane {

// UTF-8, ending with a line feed after the closing html tag.
std::string_view welcome_page_html();

}  // namespace corvane
