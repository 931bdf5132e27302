// The per-user data folder, the paths inside it, and the small file and
// text helpers that every file of that folder is read and written through.
//
// The helpers keep no state and may run on any thread; data_paths() itself
// runs on the main thread at start-up.
#pragma once

#include "receipts/error.h"
#include "receipts/text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// HOME when set and not empty; else the home directory of the real user's
// account entry (getpwuid_r) when it exists and is not empty; else none.
std::optional<std::filesystem::path> home_dir();

struct DataPaths {
  std::filesystem::path data_dir;      // home / "Library/Application Support" / "Corvane"
  std::filesystem::path signing_key;   // data_dir / "signing.key"
  std::filesystem::path receipts_log;  // data_dir / "receipts.log"
  std::filesystem::path identity;      // data_dir / "identity.json"
  std::filesystem::path sessions_dir;  // data_dir / "sessions"
  std::filesystem::path lock;          // data_dir / "corvane.lock"
  std::filesystem::path output_dir;    // left empty here; see receipt_output_dir
};

// Forms the paths under `home` and creates data_dir with all missing parents
// (mode 0777 before the umask). Errors: "no data dir for this platform" when
// home is none; the system's text of a failed mkdir, with no context.
Result<DataPaths> data_paths_for(const std::optional<std::filesystem::path>& home);
// The same for home_dir().
Result<DataPaths> data_paths();

// Where receipt files go: home_dir() / "Desktop", or data_dir when no home
// directory can be found now.
std::filesystem::path receipt_output_dir(const DataPaths& paths);

// ---- files ---------------------------------------------------------------

// An owned file descriptor; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added (a started program must never inherit the
// lock or a session file), retried on EINTR. Error: the system's text.
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// Writes all of data, retrying short writes and EINTR. On error `written`
// (when given) tells how many bytes did land.
Status write_all(int fd, std::string_view data, size_t* written = nullptr);

// The whole content of a file as bytes. Error: the system's text.
Result<std::string> read_file(const std::filesystem::path& path);
// The whole content, which must be UTF-8; otherwise
// "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Creates or truncates path (mode before the umask) and writes data.
Status write_new_file(const std::filesystem::path& path, std::string_view data, unsigned mode);
// Replaces path whole: writes "<path>.tmp" (mode 0666 before the umask) and
// renames it over path, so a cut-short write never leaves a torn file.
Status replace_file(const std::filesystem::path& path, std::string_view data);

// mkdir -p with mode 0777 before the umask. Error: the system's text.
Status create_dir_all(const std::filesystem::path& dir);

// ---- text ----------------------------------------------------------------

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// s as text: each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string utf8_lossy(std::string_view s);

// Whether s (valid UTF-8) holds only Unicode White_Space.
// Stops at the first other character, so an event line costs one byte.
bool is_blank(std::string_view s);

// The last component of a path text when it is a plain name: trailing "/"
// ignored; none for "", ".", ".." and the root.
std::optional<std::string_view> plain_file_name(std::string_view path);

}  // namespace corvane
