#include "agent/instance_lock.h"

#include "platform/diag.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace corvane {

Result<std::optional<InstanceLock>> acquire_instance_lock(const std::filesystem::path& lock) {
  auto fd = open_regular_file(lock, O_WRONLY | O_CREAT, 0666);
  if (!fd) return std::move(fd).error();
  int rc;
  do {
    rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    diag(kAnotherInstance);
    return std::optional<InstanceLock>();  // fd closes here
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(fd).value()));
}

}  // namespace corvane
