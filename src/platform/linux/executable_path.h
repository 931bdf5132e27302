// The path of the running executable, as the system reports it.
#pragma once

#include <filesystem>
#include <optional>

namespace corvane {

// /proc/self/exe resolved; none when the system cannot tell.
std::optional<std::filesystem::path> running_executable_path();

}  // namespace corvane
