// Small file helpers every file of the agent is read and written through.
// They keep no state and may run on any thread; errors carry the system's
// text.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// An owned file descriptor (-1: none); closed on destruction. A close is
// never retried: Linux frees the descriptor even when close is interrupted,
// and a second close could take one another thread has just opened.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over, unclosed.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held and holds fd instead.
  void reset(int fd = -1);
  // Closes now and reports a failed close (a write that did not land).
  Status close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added (a started program must never inherit the
// lock or a session file), retried on EINTR. Error: the system's text.
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// open_file for the agent's own data files: never waits (a FIFO or a device
// in the file's place must not hold the agent up) and refuses anything but
// a regular file with "{path} is not a regular file" (a folder: the system's
// "Is a directory"); with O_NOFOLLOW in flags a symbolic link is refused
// the same way. The descriptor is handed back in blocking mode.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// Writes all of data, retrying short writes and EINTR. On error `written`
// (when given) tells how many bytes did land.
Status write_all(int fd, std::string_view data, size_t* written = nullptr);

// Appends data to fd (open with O_APPEND) whole or not at all: a write cut
// short (a full disk, a file-size limit) is truncated back, so the file is
// byte for byte as before. `then`, when given, runs once the data is written
// (a sync); its failure takes the data back too. Error: the write's system
// text, or then's error.
Status append_whole(int fd, std::string_view data, const std::function<Status()>& then = {});

// fdatasync, retried on EINTR. Error: the system's text.
Status sync_data(int fd);

inline constexpr size_t kDefaultReadLimit = size_t{64} << 20;

// The whole content of a regular file (open_regular_file, with open_flags
// added: O_NOFOLLOW for the agent's own files) as bytes, at most max_bytes
// of them; a longer file fails with "{path} is larger than {} bytes" before
// anything is read. Error otherwise: the system's text.
Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes = kDefaultReadLimit,
                              int open_flags = 0);
// The whole content, which must be UTF-8; otherwise
// "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path, size_t max_bytes = kDefaultReadLimit,
                                   int open_flags = 0);

// How written data is made to last: the system's calls unless a test hands
// in one that records their order or fails one of them.
class Durability {
 public:
  virtual ~Durability() = default;
  // The file's data on disk (fdatasync).
  virtual Status sync_data(int fd) { return corvane::sync_data(fd); }
  // The entries of the folder dir_fd on disk, after a name was given in it (fsync).
  virtual Status sync_dir(int dir_fd);
};
Durability& system_durability();

// Renames tmp onto path; with keep_existing never over a file of that name
// (EEXIST then), also where the file system has no no-replace rename.
// Returns 0 or the errno value.
int rename_into_place(const std::filesystem::path& tmp, const std::filesystem::path& path, bool keep_existing);

// Syncs the folder of path (durability.sync_dir); the folder "." when path
// has none.
Status sync_parent_dir(const std::filesystem::path& path, Durability& durability);

// A file that takes its name only once complete and on disk, so that neither
// a crash nor a failure leaves a torn file under that name. It is created
// unnamed in the folder of path (O_TMPFILE) where the file system allows;
// elsewhere, or when `unnamed` is false, as the sibling `fallback` (a stale
// one is removed first, and a symbolic link there is never followed), which
// only a crash can leave behind: its owner removes such leftovers. Mode
// applies before the umask.
class StagedFile {
 public:
  static Result<StagedFile> create(const std::filesystem::path& path, const std::filesystem::path& fallback,
                                   unsigned mode, bool unnamed = true);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Not committed: an unnamed file vanishes with its descriptor, the sibling
  // is removed.
  ~StagedFile();

  int fd() const { return fd_.get(); }
  bool unnamed() const { return unnamed_; }

  // Syncs the data (durability.sync_data), gives the file its name and syncs
  // the folder. A file of that name is replaced, or with keep_existing kept
  // (the result is then EEXIST's text). On failure the name is untouched and
  // the file is dropped. Once the name is given, a failing folder sync is not
  // reported: the name stands. Call once.
  Status commit(Durability& durability, bool keep_existing = false);

 private:
  StagedFile(UniqueFd fd, std::filesystem::path path, std::filesystem::path fallback, bool unnamed)
      : fd_(std::move(fd)), path_(std::move(path)), fallback_(std::move(fallback)), unnamed_(unnamed) {}
  Status give_name(bool keep_existing);
  void drop();

  UniqueFd fd_;
  std::filesystem::path path_;
  std::filesystem::path fallback_;
  bool unnamed_;
  bool done_ = false;
};

// Creates or truncates path (mode before the umask) and writes data; a path
// that is not a regular file, a symbolic link included, is refused
// (open_regular_file): nothing is ever written through a link.
Status write_new_file(const std::filesystem::path& path, std::string_view data, unsigned mode);
// Replaces path whole through install_file with "<path>.tmp" (mode 0666
// before the umask): a cut-short write never leaves a torn file, a planted
// link is never written through, and the new content is on disk once this
// returns.
Status replace_file(const std::filesystem::path& path, std::string_view data);

// Puts a file in place whole or not at all: `tmp` (a sibling of path) is
// created afresh with mode (before the umask; a stale one is removed first),
// filled by fill, synced to disk and renamed onto path; the folder is synced
// too. With `keep_existing` an existing path is never replaced: the result
// is then EEXIST's text. On any failure tmp is removed and path untouched.
Status install_file(const std::filesystem::path& path, const std::filesystem::path& tmp, unsigned mode,
                    bool keep_existing, const std::function<Status(int fd)>& fill);

// Reads fd to its end through one 8 KiB buffer and hands each line to f
// without its line feed; a last line that has none is handed with
// had_line_feed false. Lines inside one buffer are passed in place; only a
// line crossing a buffer boundary is gathered. The first failing f ends the
// read with its error. *ends_open tells whether the file's last byte was
// other than a line feed (an empty file: false).
Status for_each_line(int fd, const std::function<Status(std::string_view line, bool had_line_feed)>& f,
                     bool* ends_open);

// mkdir -p with mode 0777 before the umask. Error: the system's text.
Status create_dir_all(const std::filesystem::path& dir);

}  // namespace corvane
