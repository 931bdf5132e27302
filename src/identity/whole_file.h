// Writing a file whole: created when missing (0666 less the umask),
// truncated, written, closed. No flush to stable storage.
#pragma once

#include "receipts/error.h"

#include <filesystem>
#include <string_view>

namespace corvane {

Status write_whole_file(const std::filesystem::path& path, std::string_view text);

}  // namespace corvane
