#include "agent/login_item.h"

#include "agent/data_paths.h"
#include "platform/diag.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#ifndef CORVANE_INSTALL_BINDIR
#define CORVANE_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool metadata_readable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::optional<fs::path> login_item_path() {
  auto config = config_home(home_dir());
  if (!config) return std::nullopt;
  return *config / "autostart" / fmt::format("{}.desktop", kLoginItemLabel);
}

bool is_login_item_installed() {
  auto path = login_item_path();
  return path && metadata_readable(*path);
}

const fs::path& installed_bin_dir() {
  static const fs::path dir = fs::path(CORVANE_INSTALL_BINDIR).lexically_normal();
  return dir;
}

bool is_running_from_installed_copy(const std::optional<fs::path>& exe, const fs::path& bin_dir) {
  if (!exe || !is_valid_utf8(exe->native())) return false;
  return exe->lexically_normal().parent_path() == bin_dir.lexically_normal();
}

Result<std::string> desktop_exec(const fs::path& exe) {
  const std::string path = utf8_lossy(exe.native());
  if (path.find('=') != std::string::npos) {
    return Error(fmt::format("{} holds \"=\", which a desktop entry cannot start", path));
  }
  const bool quote = path.empty() || path.find_first_of(kReserved) != std::string::npos;
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : path) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (quote) quoted += '"';
  // The string escapes are undone before the quoting, so they go on last.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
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

Status install_login_item(const fs::path& exe) {
  auto path = login_item_path();
  if (!path) return Error("no home directory for autostart");
  auto entry = desktop_entry(exe);
  if (!entry) return std::move(entry).error();
  if (auto st = create_dir_all(path->parent_path()); !st) {
    return std::move(st).context(fmt::format("create {}", path->parent_path().native()));
  }
  return write_new_file(*path, *entry, 0666).context(fmt::format("write {}", path->native()));
}

bool configure_login_item_at_startup(const fs::path& data_dir, const std::optional<fs::path>& exe) {
  const auto marker = data_dir / ".login_item_configured";
  if (is_running_from_installed_copy(exe) && !metadata_readable(marker)) {
    if (auto st = install_login_item(*exe); st) {
      diag("start-at-login: enabled (first run)");
    } else {
      diagf("start-at-login: could not enable — {:#}", st.error());
    }
    (void)write_new_file(marker, "1", 0666);  // once per data folder, whatever the outcome
  }
  return is_login_item_installed();
}

std::optional<bool> toggle_login_item(const std::optional<fs::path>& exe) {
  if (!exe) return std::nullopt;
  if (is_login_item_installed()) {
    auto path = login_item_path();
    if (path && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
      Error err = os_error(errno);
      diagf("start-at-login toggle failed: {:#}", std::move(err).context(fmt::format("remove {}", path->native())));
      return std::nullopt;
    }
    diag("start-at-login: disabled");
    return false;
  }
  if (auto st = install_login_item(*exe); !st) {
    diagf("start-at-login toggle failed: {:#}", st.error());
    return std::nullopt;
  }
  diag("start-at-login: enabled");
  return true;
}

}  // namespace corvane
