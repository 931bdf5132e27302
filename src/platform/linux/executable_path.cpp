#include "platform/linux/executable_path.h"

#include <system_error>

namespace corvane {

std::optional<std::filesystem::path> running_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace corvane
