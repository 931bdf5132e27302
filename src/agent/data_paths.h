// The per-user data folder, the paths inside it, and small text helpers
// for the names of its files.
//
// The helpers keep no state and may run on any thread; data_paths() itself
// runs on the main thread at start-up.
#pragma once

#include "receipts/error.h"
#include "receipts/file_io.h"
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

// The XDG base folders: XDG_DATA_HOME or XDG_CONFIG_HOME when set to an
// absolute path, else home / ".local/share" or home / ".config"; none
// without either.
std::optional<std::filesystem::path> data_home(const std::optional<std::filesystem::path>& home);
std::optional<std::filesystem::path> config_home(const std::optional<std::filesystem::path>& home);

// A user folder named in config_home / "user-dirs.dirs", read as
// xdg-user-dirs writes it: key ("XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR")
// = "VALUE", VALUE absolute or "$HOME/…", backslash escaping the next
// character; the last line for the key counts. None when the file, the key
// or a usable value is missing, and for the home folder itself (how
// xdg-user-dirs marks a folder turned off).
std::optional<std::filesystem::path> xdg_user_dir(const std::optional<std::filesystem::path>& home,
                                                  std::string_view key);
// The Documents and Desktop folders: the user folder, else home /
// "Documents" or "Desktop"; none without either.
std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> desktop_dir();

struct DataPaths {
  std::filesystem::path data_dir;      // data_home / "Corvane"
  std::filesystem::path signing_key;   // data_dir / "signing.key"
  std::filesystem::path receipts_log;  // data_dir / "receipts.log"
  std::filesystem::path identity;      // data_dir / "identity.json"
  std::filesystem::path sessions_dir;  // data_dir / "sessions"
  std::filesystem::path lock;          // data_dir / "corvane.lock"
  std::filesystem::path output_dir;    // left empty here; see receipt_output_dir
};

// Forms the paths under data_home(home) and creates data_dir with all
// missing parents, mode 0700 (it holds the signing key and the record of the
// day; the XDG base folders are private too). Errors: "no data dir for this
// platform" without a data home; the system's text of a failed mkdir, with
// no context.
Result<DataPaths> data_paths_for(const std::optional<std::filesystem::path>& home);
// The same for home_dir().
Result<DataPaths> data_paths();

// Where receipt files go: desktop_dir(), or data_dir without one.
std::filesystem::path receipt_output_dir(const DataPaths& paths);

// The start-up line for a data folder that other users may read or enter
// (group or other permission bits), else none.
std::optional<std::string> data_dir_exposure(const std::filesystem::path& data_dir);

// ---- text ----------------------------------------------------------------

// Whether s (valid UTF-8) holds only Unicode White_Space.
// Stops at the first other character, so an event line costs one byte.
bool is_blank(std::string_view s);

// The last component of a path text when it is a plain name: trailing "/"
// ignored; none for "", ".", ".." and the root.
std::optional<std::string_view> plain_file_name(std::string_view path);

}  // namespace corvane
