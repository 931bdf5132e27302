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

// Beyond this many unread paths the list starts again (a folder of
// unreadable files must not grow it without end).
constexpr size_t kMaxUnreadSaid = 4096;

// Office lock files ("~$Brief.docx"), dot files, the agent's own receipts
// and odd names are never documents.
std::optional<std::string_view> document_name(const fs::path& path) {
  auto name = plain_file_name(path.native());
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  if (name->starts_with(".") || name->starts_with("~$") || is_receipt_file_name(*name)) return std::nullopt;
  return name;
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void handle_file_event(const Result<FileChange>& change, const Sender<FileSaveRecord>& tx, Clock& clock) {
  UnreadSaves unread;
  handle_file_event(change, tx, unread, clock);
}

void handle_file_event(const Result<FileChange>& change, const Sender<FileSaveRecord>& tx, UnreadSaves& unread,
                       Clock& clock) {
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
    if (!digest) {
      // Gone meanwhile is no news; a file that is there and cannot be read
      // is a save lost.
      if (is_regular(path) && unread.said.insert(path.native()).second) {
        if (unread.said.size() > kMaxUnreadSaid) unread.said = {path.native()};
        diagf("save of {} not recorded: {}", path.native(), digest.error());
      }
      continue;
    }
    if (!unread.said.empty()) unread.said.erase(path.native());
    FileSaveRecord rec{path, std::move(digest->hex), file_extension(*name), digest->size, clock.now_utc()};
    (void)tx.send(std::move(rec));
  }
}

Result<StartedFileWatcher> watch_folders(const std::vector<fs::path>& dirs, Sender<FileSaveRecord> tx,
                                         const FileWatcherFactory& make_watcher) {
  auto watcher = make_watcher([tx = std::move(tx), unread = UnreadSaves{}](const Result<FileChange>& change) mutable {
    handle_file_event(change, tx, unread);
  });
  if (!watcher) return std::move(watcher).error();
  StartedFileWatcher started{std::move(watcher).value(), {}, {}, dirs};
  for (const auto& dir : dirs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      started.passed_over.push_back(fmt::format("skipping non-existent watch dir: {}", dir.native()));
      continue;
    }
    if (auto w = started.watcher->watch_recursive(dir); !w) {
      started.passed_over.push_back(fmt::format("could not watch {}: {}", dir.native(), w.error()));
      continue;
    }
    started.watched.push_back(dir);
  }
  return started;
}

Status report_watch_folders(StartedFileWatcher& started) {
  for (const auto& line : started.passed_over) diag(line);
  if (!started.watched.empty()) return ok_status();
  std::string looked_for;
  for (size_t i = 0; i < started.looked_for.size(); ++i) {
    if (i > 0) looked_for += i + 1 == started.looked_for.size() ? " and " : ", ";
    looked_for += started.looked_for[i].native();
  }
  diagf("no folder to watch: looked for {} — creating either one is enough, then start Corvane again", looked_for);
  started.watcher.reset();
  return Error("none of the requested directories could be watched");
}

Result<StartedFileWatcher> start_file_watcher(const std::vector<fs::path>& dirs, Sender<FileSaveRecord> tx,
                                              const FileWatcherFactory& make_watcher) {
  auto started = watch_folders(dirs, std::move(tx), make_watcher);
  if (!started) return started;
  if (auto st = report_watch_folders(*started); !st) return std::move(st).error();
  return started;
}

}  // namespace corvane
