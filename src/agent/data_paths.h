// The per-user data folder, the paths inside it, and small text helpers
// for the names of its files.
//
// The helpers keep no state and may run on any thread; data_paths() itself
// runs on the main thread at start-up.
#pragma once

#include "base/error.h"
#include "base/file_io.h"
#include "base/text.h"
#include "platform/user_dirs.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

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
// day; the XDG base folders are private too). As ssh checks the way to
// ~/.ssh, the way there must be one no other user can turn: from the home
// folder (or the root, for a data folder outside it) every folder on it is
// this user's or root's and writable by nobody else unless sticky, and every
// link on it is this user's or root's. Errors: "no data dir for this
// platform" without a data home; the system's text of a failed mkdir, with
// no context; "bad owner or permissions on {folder}: " and "owned by uid {}
// (this agent runs as uid {}) — set XDG_DATA_HOME to a folder of your own,
// then start again", "group or others can write it (mode {:04o}) — chmod
// go-w {folder}, then start again" or "a link owned by uid {} (this agent
// runs as uid {}) — remove it, then start again"; check_data_dir_private's
// refusal.
Result<DataPaths> data_paths_for(const std::optional<std::filesystem::path>& home);
// The same for home_dir().
Result<DataPaths> data_paths();

// Where receipt files go: desktop_dir(), or data_dir without one.
std::filesystem::path receipt_output_dir(const DataPaths& paths);

// Refuses, as ssh refuses its own folder, a data folder that another user
// could plant files in: "bad owner or permissions on {dir}: " and "owned by
// uid {} (this agent runs as uid {})" or "group or others can write it (mode
// {:04o}) — chmod go-w {dir}, then start again". Error also: the system's
// text when its metadata cannot be read.
Status check_data_dir_private(const std::filesystem::path& data_dir);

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
