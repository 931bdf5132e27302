/*
 * Manages the XDG autostart entry for the agent. login_item_path finds where the entry lives,
 * desktop_exec turns the executable path into an Exec value, and desktop_entry wraps that value in
 * the entry text. AutostartLoginItem checks for, writes or deletes that file. install builds the
 * entry text before it touches the disk, so a path desktop_exec rejects creates neither the folder
 * nor the file.
 */
#include "platform/freedesktop/autostart_login_item.h"

#include "base/file_io.h"
#include "base/text.h"
#include "platform/user_dirs.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Any one of these characters in the path makes desktop_exec wrap the whole path in double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::optional<fs::path> login_item_path() {
  auto config = config_home(home_dir());
  if (!config) return std::nullopt;
  return *config / "autostart" / fmt::format("{}.desktop", kLoginItemLabel);
}

Result<std::string> desktop_exec(const fs::path& exe) {
  const std::string path = utf8_lossy(exe.native());
  if (path.find('=') != std::string::npos) {
    return Error(fmt::format("{} holds \"=\", which a desktop entry cannot start", path));
  }
  // An empty path is quoted as well, so the Exec value still holds a program argument. For the
  // path /a\b the backslash forces quoting and is escaped inside the quotes, giving "/a\\b". The
  // string-escape pass below then doubles both backslashes, giving "/a\\\\b".
  const bool quote = path.empty() || path.find_first_of(kReserved) != std::string::npos;
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : path) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    // A percent sign is doubled whether or not the path is quoted, so for example /x%y becomes
    // /x%%y.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (quote) quoted += '"';
  // The string escapes are undone before the quoting, so they go on last.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::string> desktop_entry(const fs::path& exe) {
  auto exec = desktop_exec(exe);
  if (!exec) return std::move(exec).error();
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Corvane\n"
      "Comment=Cryptographic AI-use attestation\n"
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories=Office;\n",
      *exec, kLoginItemLabel);
}

bool AutostartLoginItem::is_installed() {
  auto path = login_item_path();
  struct stat st;
  // Any stat success counts as installed, whatever kind of file is at the path. With no home
  // directory the answer is false.
  return path && ::stat(path->c_str(), &st) == 0;
}

Status AutostartLoginItem::install(const fs::path& exe) {
  auto path = login_item_path();
  if (!path) return Error("no home directory for autostart");
  auto entry = desktop_entry(exe);
  if (!entry) return std::move(entry).error();
  // The autostart folder may not exist yet on a fresh account, so it is made before the entry is
  // written.
  if (auto st = create_dir_all(path->parent_path()); !st) {
    return std::move(st).context(fmt::format("create {}", path->parent_path().native()));
  }
  return write_new_file(*path, *entry, 0666).context(fmt::format("write {}", path->native()));
}

Status AutostartLoginItem::remove() {
  auto path = login_item_path();
  // A missing file counts as already removed, so remove succeeds when called twice. It also
  // succeeds when there is no home directory and therefore no path.
  if (path && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return os_error(errno).context(fmt::format("remove {}", path->native()));
  }
  return ok_status();
}

}  // namespace corvane
