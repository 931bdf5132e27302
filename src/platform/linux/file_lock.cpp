#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace corvane {

bool try_lock_exclusive(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace corvane
