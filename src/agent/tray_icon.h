// The tray's built-in image and tooltip.
#pragma once

#include "platform/tray.h"

#include <string_view>

namespace corvane {

// 36 x 36 RGBA, black with varying alpha: a receipt outline with a check
// mark, drawn as a template image (the system tints it).
const TrayIcon& tray_icon_image();

std::string_view tray_tooltip();

}  // namespace corvane
