#include "identity/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

Status write_whole_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return os_error(errno);
  return ok_status();
}

}  // namespace corvane
