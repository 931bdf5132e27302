#include "agent/start_at_login.h"

#include "base/diag.h"
#include "base/file_io.h"
#include "base/text.h"

#include <sys/stat.h>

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

}  // namespace

const fs::path& installed_bin_dir() {
  static const fs::path dir = fs::path(CORVANE_INSTALL_BINDIR).lexically_normal();
  return dir;
}

bool is_running_from_installed_copy(const std::optional<fs::path>& exe, const fs::path& bin_dir) {
  if (!exe || !is_valid_utf8(exe->native())) return false;
  return exe->lexically_normal().parent_path() == bin_dir.lexically_normal();
}

bool configure_login_item_at_startup(LoginItem& item, const fs::path& data_dir, const std::optional<fs::path>& exe) {
  const auto marker = data_dir / ".login_item_configured";
  if (is_running_from_installed_copy(exe) && !metadata_readable(marker)) {
    if (auto st = item.install(*exe); st) {
      diag("start-at-login: enabled (first run)");
    } else {
      diagf("start-at-login: could not enable — {:#}", st.error());
    }
    (void)write_new_file(marker, "1", 0666);  // once per data folder, whatever the outcome
  }
  return item.is_installed();
}

std::optional<bool> toggle_login_item(LoginItem& item, const std::optional<fs::path>& exe) {
  if (!exe) return std::nullopt;
  if (item.is_installed()) {
    if (auto st = item.remove(); !st) {
      diagf("start-at-login toggle failed: {:#}", st.error());
      return std::nullopt;
    }
    diag("start-at-login: disabled");
    return false;
  }
  if (auto st = item.install(*exe); !st) {
    diagf("start-at-login toggle failed: {:#}", st.error());
    return std::nullopt;
  }
  diag("start-at-login: enabled");
  return true;
}

}  // namespace corvane
