/*
 * Implements the file helpers over raw POSIX calls. Every loop retries EINTR and reports any other
 * failure as the system's text through os_error. Reads go through open_regular_file, which opens
 * without waiting and then checks that the descriptor is a regular file. Writes that must not
 * leave a torn file go through StagedFile or install_file: data goes to an unnamed or sibling
 * temporary, is synced, gets its final name by link or rename_into_place, and then the parent
 * folder is synced. A failure before the name is given removes the temporary.
 */
#include "base/file_io.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane {

namespace fs = std::filesystem;

// A self-move does nothing; otherwise reset closes the held descriptor and o is left holding -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// Resetting to the number already held does not close it, so reset(get()) keeps the descriptor
// open.
void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

// fd_ is cleared before the close, so a failed close never leaves a freed number behind for the
// destructor to close again.
Status UniqueFd::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return os_error(errno);
  return ok_status();
}

Result<UniqueFd> open_file(const fs::path& path, int flags, unsigned mode) {
  for (;;) {
    // O_CLOEXEC is added whatever flags the caller passed; mode only matters when flags contain
    // O_CREAT.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return os_error(errno);
  }
}

namespace {

Error not_regular(const fs::path& path) { return Error(fmt::format("{} is not a regular file", path.native())); }

Error too_large(const fs::path& path, size_t max_bytes) {
  return Error(fmt::format("{} is larger than {} bytes", path.native(), max_bytes));
}

// Repeats a one-descriptor call such as fsync until it succeeds or fails with something other than
// EINTR.
Status retry_eintr(int (*call)(int), int fd) {
  while (call(fd) != 0)
    if (errno != EINTR) return os_error(errno);
  return ok_status();
}

}  // namespace

Result<UniqueFd> open_regular_file(const fs::path& path, int flags, unsigned mode) {
  // O_NONBLOCK keeps a FIFO or a device from stalling the open; O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  auto fd = open_file(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  struct stat st {};
  if (!fd) {
    // A failed open is looked at again: with O_NOFOLLOW, a symbolic link in the path's place is
    // reported as not a regular file instead of with the open's error.
    if ((flags & O_NOFOLLOW) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return not_regular(path);
    // A FIFO without a reader refuses a non-blocking open for writing.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_regular(path);
    // Any other failure, such as a missing file, goes back with the open's own error text.
    return fd;
  }
  // The type is checked on the opened descriptor, not on the name, so it describes the very file
  // that will be read or written.
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);  // what a read would say
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  // Blocking mode is restored so that later reads and writes on the regular file wait as usual.
  const int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return os_error(errno);
  return fd;
}

// Each write resumes at data + done. A write that returns 0 counts as a failure, so the loop
// cannot spin.
Status write_all(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (written) *written = done;
      return os_error(err);
    }
    if (n == 0) {
      if (written) *written = done;
      return Error("failed to write whole buffer");
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return ok_status();
}

Status append_whole(int fd, std::string_view data, const std::function<Status()>& then) {
  struct stat before {};
  // The size before the append is kept so it can be restored. For example, a 100-byte file that
  // gets 40 of 64 bytes written is truncated back to 100.
  if (::fstat(fd, &before) != 0) return os_error(errno);
  size_t written = 0;
  Status st = write_all(fd, data, &written);
  if (st && then) st = then();
  // With nothing written there is nothing to undo. A failing truncate is not reported, so the
  // caller sees the write's or then's error.
  if (!st && written > 0) {
    while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
    }
  }
  return st;
}

Status sync_data(int fd) { return retry_eintr(::fdatasync, fd); }

Result<std::string> read_file(const fs::path& path, size_t max_bytes, int open_flags) {
  auto fd = open_regular_file(path, O_RDONLY | open_flags);
  if (!fd) return std::move(fd).error();
  // Reads straight into the result (no staging buffer), sized by fstat, so a
  // secret read this way exists in one buffer that the caller can wipe.
  struct stat st {};
  // The starting size when fstat gives no size (a size of 0) is 8192 bytes, or max_bytes + 1 if
  // that is smaller; max_bytes 100 gives 101.
  size_t cap = std::min<size_t>(8192, max_bytes + 1);
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large(path, max_bytes);
    // One byte beyond the stated size lets the read at end of file return 0 without growing the
    // buffer first. A 10-byte file gets an 11-byte buffer, reads 10 bytes, then sees 0.
    cap = static_cast<size_t>(st.st_size) + 1;
  }
  std::string out(cap, '\0');
  size_t len = 0;
  for (;;) {
    // A full buffer means more bytes arrived than expected. Past max_bytes this fails; otherwise
    // the buffer doubles, capped at max_bytes + 1 so that one byte over the limit can still be
    // seen.
    if (len == out.size()) {
      // The file grew while it was read.
      if (len > max_bytes) return too_large(path, max_bytes);
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(fd->get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  // Catches a file that reached max_bytes + 1 bytes on its last read.
  if (len > max_bytes) return too_large(path, max_bytes);
  out.resize(len);
  return out;
}

Result<std::string> read_utf8_file(const fs::path& path, size_t max_bytes, int open_flags) {
  auto bytes = read_file(path, max_bytes, open_flags);
  // Only a successful read is checked; a read error passes through unchanged.
  if (bytes.ok() && !is_valid_utf8(*bytes)) return Error(std::string(kNotUtf8));
  return bytes;
}

Status write_new_file(const fs::path& path, std::string_view data, unsigned mode) {
  // O_NOFOLLOW together with open_regular_file refuses a symbolic link at path rather than writing
  // through it.
  auto fd = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (!fd) return std::move(fd).error();
  if (auto st = write_all(fd->get(), data); !st) return st;
  // The close is reported as well, since a write error can surface only at close.
  return fd->close();
}

Status replace_file(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  // With keep_existing false, an existing file at path is replaced.
  return install_file(path, tmp, 0666, /*keep_existing=*/false, [data](int fd) { return write_all(fd, data); });
}

Status Durability::sync_dir(int dir_fd) { return retry_eintr(::fsync, dir_fd); }

Durability& system_durability() {
  static Durability system;
  return system;
}

Status sync_parent_dir(const fs::path& path, Durability& durability) {
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent, so the current folder is synced instead.
  if (dir.empty()) dir = ".";
  auto dfd = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!dfd) return std::move(dfd).error();
  return durability.sync_dir(dfd->get());
}

Result<StagedFile> StagedFile::create(const fs::path& path, const fs::path& fallback, unsigned mode, bool unnamed) {
  if (unnamed) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    int fd = -1;
    do {
      // O_TMPFILE creates a file with no name in dir; it gets a name only when give_name links it.
      fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return StagedFile(UniqueFd(fd), path, fallback, true);
    // EOPNOTSUPP: a file system without unnamed files; EISDIR: a kernel without them.
    if (errno != EOPNOTSUPP && errno != EISDIR) return os_error(errno);
  }
  ::unlink(fallback.c_str());  // left by an interrupted run
  // O_EXCL after the unlink means only a freshly created file is used: if the name reappears in
  // between, the open fails instead of reusing it.
  auto fd = open_file(fallback, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return std::move(fd).error();
  return StagedFile(std::move(*fd), path, fallback, false);
}

// The moved-from object is marked done, so its destructor neither unlinks nor closes what now
// belongs to this one.
StagedFile::StagedFile(StagedFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      path_(std::move(o.path_)),
      fallback_(std::move(o.fallback_)),
      unnamed_(o.unnamed_),
      done_(std::exchange(o.done_, true)) {}

StagedFile::~StagedFile() {
  if (!done_) drop();
}

void StagedFile::drop() {
  fd_.reset();
  // An unnamed file needs no unlink, because it is freed when its last descriptor closes.
  if (!unnamed_) ::unlink(fallback_.c_str());
  done_ = true;
}

namespace {

// Links the unnamed file fd under name; 0 or the errno value.
int link_unnamed(int fd, const fs::path& name) {
  // AT_EMPTY_PATH links the file that fd itself refers to.
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // Without CAP_DAC_READ_SEARCH the empty path is refused (ENOENT); the
  // descriptor's entry in /proc links it all the same.
  if (errno != ENOENT) return errno;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW links the file the /proc entry leads to, not the entry itself.
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

}  // namespace

int rename_into_place(const fs::path& tmp, const fs::path& path, bool keep_existing) {
  // RENAME_NOREPLACE fails with EEXIST rather than overwrite; a plain rename replaces the target
  // in one step.
  int rc = keep_existing ? ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)
                         : ::rename(tmp.c_str(), path.c_str());
  if (rc != 0 && keep_existing && errno == EINVAL) {
    // A file system without the no-replace rename; the instance lock keeps
    // a second writer away, so a check first is enough.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) return EEXIST;
    rc = ::rename(tmp.c_str(), path.c_str());
  }
  return rc == 0 ? 0 : errno;
}

Status StagedFile::give_name(bool keep_existing) {
  if (unnamed_) {
    // linkat never replaces a name, so a taken path gives EEXIST, which is already the wanted
    // answer with keep_existing.
    int err = link_unnamed(fd_.get(), path_);
    if (err == EEXIST && !keep_existing) {
      // Replaced whole: linked under the sibling name, then renamed over it.
      ::unlink(fallback_.c_str());
      err = link_unnamed(fd_.get(), fallback_);
      if (err == 0) err = rename_into_place(fallback_, path_, false);
      if (err != 0) ::unlink(fallback_.c_str());
    }
    // The descriptor is let go in every case: once linked, the name keeps the file alive;
    // otherwise the file vanishes.
    fd_.reset();
    return err == 0 ? ok_status() : os_error(err);
  }
  // The sibling is closed, and a failed close reported, before the rename, so a write that did not
  // land never gets the final name.
  if (auto st = fd_.close(); !st) return st;
  const int err = rename_into_place(fallback_, path_, keep_existing);
  return err == 0 ? ok_status() : os_error(err);
}

Status StagedFile::commit(Durability& durability, bool keep_existing) {
  // The data is synced before the name is given, so the name never points at data that is not yet
  // on disk.
  Status st = durability.sync_data(fd_.get());
  if (st) st = give_name(keep_existing);
  if (!st) {
    // drop closes the file and removes a sibling; path is left as it was.
    drop();
    return st;
  }
  // Marked done before the folder sync, so the destructor will not remove the file that now has
  // its name.
  done_ = true;
  // The name itself lasts only once the folder is on disk.
  (void)sync_parent_dir(path_, durability);
  return ok_status();
}

Status install_file(const fs::path& path, const fs::path& tmp, unsigned mode, bool keep_existing,
                    const std::function<Status(int fd)>& fill) {
  ::unlink(tmp.c_str());  // left by an interrupted run
  auto fd = open_file(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return std::move(fd).error();
  Status st = fill(fd->get());
  // The file is synced and closed before the rename, so path only ever names complete content that
  // is on disk.
  if (st) st = retry_eintr(::fsync, fd->get());
  if (st) st = fd->close();
  if (st) {
    if (const int err = rename_into_place(tmp, path, keep_existing); err != 0) st = os_error(err);
  }
  if (!st) {
    // The descriptor is closed without a report (a no-op if already closed), and tmp is removed so
    // no leftover stays behind.
    fd.value().reset();
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename itself lasts only once the folder is on disk.
  (void)sync_parent_dir(path, system_durability());
  return ok_status();
}

Status for_each_line(int fd, const std::function<Status(std::string_view line, bool had_line_feed)>& f,
                     bool* ends_open) {
  std::string carry;
  char buf[8192];
  // last starts as a line feed, so an empty file gives ends_open false.
  char last = '\n';
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    // Only the last byte of the whole read matters, so it is overwritten with each chunk.
    last = buf[n - 1];
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
      if (lf == nullptr) {
        // No line feed remains, so the tail waits in carry for the next read.
        carry.append(chunk);
        break;
      }
      const size_t len = static_cast<size_t>(static_cast<const char*>(lf) - chunk.data());
      Status st = ok_status();
      // A line wholly inside this chunk is passed as a view into buf without copying; a line begun
      // in an earlier chunk is completed in carry, passed on, then cleared.
      if (carry.empty()) {
        st = f(chunk.substr(0, len), true);
      } else {
        carry.append(chunk.substr(0, len));
        st = f(carry, true);
        carry.clear();
      }
      if (!st) return st;
      // Skips the line and its line feed: the chunk "ab\ncd" passes "ab" and leaves "cd" to end up
      // in carry.
      chunk.remove_prefix(len + 1);
    }
  }
  // Bytes after the last line feed form the final line, passed with had_line_feed false.
  if (!carry.empty())
    if (auto st = f(carry, false); !st) return st;
  if (ends_open) *ends_open = last != '\n';
  return ok_status();
}

Status create_dir_all(const fs::path& dir) {
  std::error_code ec;
  // The error_code overload reports failures in ec, whose value is used as an errno for the
  // system's text; a folder that already exists is not an error.
  fs::create_directories(dir, ec);  // mkdir(..., 0777) for each missing level
  if (ec) return os_error(ec.value());
  return ok_status();
}

}  // namespace corvane
