#include "agent/login_item.h"

#include "agent/data_paths.h"
#include "platform/diag.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

namespace {

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> login_item_plist_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents" / fmt::format("{}.plist", kLoginItemLabel);
}

bool is_login_item_installed() {
  auto path = login_item_plist_path();
  return path && metadata_readable(*path);
}

bool is_running_from_app_bundle(const std::optional<std::filesystem::path>& exe) {
  if (!exe) return false;
  const std::string& text = exe->native();
  return is_valid_utf8(text) && text.find(".app/Contents/MacOS") != std::string::npos;
}

std::string login_item_plist(const std::filesystem::path& exe) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array><string>{}</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>ProcessType</key><string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n",
      kLoginItemLabel, xml_escape(utf8_lossy(exe.native())));
}

Status install_login_item(const std::filesystem::path& exe) {
  auto path = login_item_plist_path();
  if (!path) return Error("no home directory for LaunchAgents");
  if (auto st = create_dir_all(path->parent_path()); !st) {
    return std::move(st).context("create ~/Library/LaunchAgents");
  }
  return write_new_file(*path, login_item_plist(exe), 0666).context(fmt::format("write {}", path->native()));
}

bool configure_login_item_at_startup(const std::filesystem::path& data_dir,
                                     const std::optional<std::filesystem::path>& exe) {
  const auto marker = data_dir / ".login_item_configured";
  if (is_running_from_app_bundle(exe) && !metadata_readable(marker)) {
    if (auto st = install_login_item(*exe); st) {
      diag("start-at-login: enabled (first run)");
    } else {
      diagf("start-at-login: could not enable — {:#}", st.error());
    }
    (void)write_new_file(marker, "1", 0666);  // once per data folder, whatever the outcome
  }
  return is_login_item_installed();
}

std::optional<bool> toggle_login_item(const std::optional<std::filesystem::path>& exe) {
  if (!exe) return std::nullopt;
  if (is_login_item_installed()) {
    auto path = login_item_plist_path();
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
