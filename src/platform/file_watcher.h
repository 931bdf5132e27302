// The file-system watcher the agent asks for: recursive watches over folders,
// notifications naming individual files, delivered to a callback on the
// watcher's own thread.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace corvane {

// watch_lost: a folder given to watch_recursive was removed (or moved away)
// and is not watched; watch_restored: it is there again and watched again.
// Both name that folder.
enum class FileChangeKind { create, modify, remove, other, watch_lost, watch_restored };
// What a modify notification changed. `rename` is a file moved into place
// (the destination of a rename).
enum class ModifyKind { any, content, metadata, rename };

struct FileChange {
  FileChangeKind kind = FileChangeKind::other;
  ModifyKind modify = ModifyKind::any;  // meaningful for modify only
  std::vector<std::filesystem::path> paths;
};

// Called on the watcher's thread, one notification at a time: a change, or
// an error of the watcher itself (a lost event queue, for instance).
using FileWatchCallback = std::function<void(const Result<FileChange>&)>;

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;  // stops watching; no callback after it returns
  // Watches dir and every folder below it, also folders made later, and dir
  // itself again when it is removed and made again. Error: the system's
  // text, when dir itself cannot be watched.
  virtual Status watch_recursive(const std::filesystem::path& dir) = 0;
};

// Makes a watcher that reports to callback. Error when the system refuses.
using FileWatcherFactory = std::function<Result<std::unique_ptr<FileWatcher>>(FileWatchCallback)>;

}  // namespace corvane
