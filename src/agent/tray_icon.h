// The tray's built-in image and tooltip.
#pragma once

#include "platform/tray.h"

#include <string_view>

namespace corvane {

// 36 x 36 RGBA: a dark receipt outline with a check mark on a light halo
// that follows the strokes, so it shows on light and dark panels alike.
const TrayIcon& tray_icon_image();

std::string_view tray_tooltip();

}  // namespace corvane
