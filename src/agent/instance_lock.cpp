#include "agent/instance_lock.h"

#include "base/diag.h"
#include "platform/file_lock.h"

#include <fcntl.h>

namespace corvane {

Result<std::optional<InstanceLock>> acquire_instance_lock(const std::filesystem::path& lock) {
  auto fd = open_regular_file(lock, O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
  if (!fd) return std::move(fd).error();
  if (!try_lock_exclusive(fd->get())) {
    diag(kAnotherInstance);
    return std::optional<InstanceLock>();  // fd closes here
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(fd).value()));
}

}  // namespace corvane
