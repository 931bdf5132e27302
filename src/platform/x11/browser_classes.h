// The browsers whose front tab is asked for its address, by window class
// (exact, letter case included): the Chromium family (Chromium, Chrome,
// Brave, Edge, Vivaldi) and the Firefox family.
#pragma once

#include "platform/atspi/browser_address.h"

#include <optional>
#include <string_view>

namespace corvane::x11 {

std::optional<BrowserFamily> browser_family_for_class(std::string_view wm_class);

}  // namespace corvane::x11
