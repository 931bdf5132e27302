#include "identity/redirect_file.h"

#include "base/crypto.h"
#include "base/file_io.h"
#include "base/named_thread.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <thread>

namespace corvane {

namespace {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  return dir.is_absolute() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<std::filesystem::path> write_redirect_file(std::string_view url, const std::filesystem::path& data_dir) {
  std::array<uint8_t, 8> random{};
  if (auto st = random_bytes(random); !st) return std::move(st).error();
  const std::filesystem::path path = redirect_file_dir(data_dir) / ("corvane-open-" + hex_encode(random) + ".html");
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::move(fd).error();
  Status st = ::fchmod(fd->get(), 0600) == 0 ? ok_status() : Status(os_error(errno));  // whatever the umask
  if (st) st = write_all(fd->get(), redirect_page(url));
  if (st) st = fd->close();
  if (!st) {
    ::unlink(path.c_str());
    return std::move(st).error();
  }
  return path;
}

}  // namespace

std::filesystem::path redirect_file_dir(const std::filesystem::path& data_dir) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && is_private_folder(runtime)) return runtime;
  return data_dir;
}

std::string redirect_page(std::string_view url) {
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="referrer" content="no-referrer">
<meta http-equiv="refresh" content="0;url={0}">
<title>Corvane</title>
</head>
<body>
<p><a href="{0}">Continue to Corvane</a></p>
</body>
</html>
)",
                     html_escape(url));
}

Status open_through_redirect_file(Launcher& launcher, std::string_view url, const std::filesystem::path& data_dir,
                                  std::chrono::milliseconds keep_for) {
  auto path = write_redirect_file(url, data_dir);
  if (!path) return Error("write redirect file: " + path.error().display());
  if (auto st = launcher.open(path->native()); !st) {
    ::unlink(path->c_str());
    return st;
  }
  // Real time, not the agent's clock: it is the browser's reading that is waited for. Should
  // the thread not start, the file stays; it is the user's alone.
  (void)spawn_detached_thread("corvane-open-rm", [file = *path, keep_for] {
    std::this_thread::sleep_for(keep_for);
    ::unlink(file.c_str());
  });
  return ok_status();
}

std::string_view address_without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace corvane
