#include "agent/file_capture.h"

#include "agent/data_paths.h"
#include "agent/file_snapshot.h"
#include "base/diag.h"

#include <sys/stat.h>

namespace corvane {

namespace fs = std::filesystem;

std::vector<fs::path> watch_dirs() {
  return {documents_dir().value_or(fs::path("./Documents")), desktop_dir().value_or(fs::path("./Desktop"))};
}

std::string file_extension(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(file_name.substr(dot + 1));
}

namespace {

// Office lock files ("~$Brief.docx"), dot files and odd names are never
// documents.
std::optional<std::string_view> document_name(const fs::path& path) {
  auto name = plain_file_name(path.native());
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  if (name->starts_with(".") || name->starts_with("~$")) return std::nullopt;
  return name;
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void handle_file_event(const Result<FileChange>& change, const Sender<FileSaveRecord>& tx, Clock& clock) {
  if (!change) return;
  if (change->kind == FileChangeKind::watch_lost || change->kind == FileChangeKind::watch_restored) {
    for (const auto& dir : change->paths) {
      if (change->kind == FileChangeKind::watch_lost) {
        diagf("watch dir gone: {} — watching it again once it reappears", dir.native());
      } else {
        diagf("watching {}", dir.native());
      }
    }
    return;
  }
  if (change->kind != FileChangeKind::create && change->kind != FileChangeKind::modify) return;
  for (const auto& path : change->paths) {
    auto name = document_name(path);
    if (!name || !is_regular(path)) continue;
    auto digest = hash_file(path);
    if (!digest) continue;
    FileSaveRecord rec{path, std::move(digest->hex), file_extension(*name), digest->size, clock.now_utc()};
    (void)tx.send(std::move(rec));
  }
}

Result<StartedFileWatcher> start_file_watcher(const std::vector<fs::path>& dirs, Sender<FileSaveRecord> tx,
                                              const FileWatcherFactory& make_watcher) {
  auto watcher = make_watcher(
      [tx = std::move(tx)](const Result<FileChange>& change) { handle_file_event(change, tx); });
  if (!watcher) return std::move(watcher).error();
  StartedFileWatcher started{std::move(watcher).value(), {}};
  for (const auto& dir : dirs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      diagf("skipping non-existent watch dir: {}", dir.native());
      continue;
    }
    if (auto w = started.watcher->watch_recursive(dir); !w) {
      diagf("could not watch {}: {}", dir.native(), w.error());
      continue;
    }
    started.watched.push_back(dir);
  }
  if (started.watched.empty()) return Error("none of the requested directories could be watched");
  return started;
}


}  // namespace corvane
