// Named, detached threads with the default stack size.
#pragma once

#include "base/error.h"

#include <functional>
#include <string>

namespace corvane {

// Starts body on a new thread named name (Linux keeps its first 15 bytes)
// and detaches it. When the thread cannot be started, body is destroyed at
// once and the system's text is returned as the message.
Status spawn_detached_thread(const std::string& name, std::function<void()> body);

}  // namespace corvane
