// Content digests of saved files: hash_file, and the file snapshot (path →
// SHA-256 hex) kept in memory and in "file_snapshot.json" of the data folder.
#pragma once

#include "base/error.h"
#include "base/failure_note.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

struct FileDigest {
  std::string hex;    // 64 lowercase hex characters
  uint64_t size = 0;  // bytes read
};

// SHA-256 of a regular file's content, read through one 64 KiB buffer, no
// more than the size the file reports when opened. Error: the system's text
// of a failed open or read ("Is a directory" for a folder); "{path} is not a
// regular file" (a FIFO, a device); "{path} is not on a disk file system"
// for a file of /proc, /sys and their kind, whose sizes and contents are not
// a document's. progress, when given, is called after every chunk.
// Thread-safe; the file watcher runs it on its own thread.
Result<FileDigest> hash_file(const std::filesystem::path& path, const std::function<void()>& progress = {});

// Path text → digest hex.
using FileSnapshot = std::unordered_map<std::string, std::string>;

// The map in "<data_dir>/file_snapshot.json", or an empty map when the file
// is missing, unreadable, not UTF-8, or not one JSON object of strings. A
// repeated key keeps its last value. A file larger than its read limit (256
// MiB) is said: "[corvane-agent] {path} is larger than 268435456 bytes — not
// read; the file snapshot starts empty".
FileSnapshot load_file_snapshot(const std::filesystem::path& data_dir);

// The compact JSON object of the snapshot, in the map's order.
std::string file_snapshot_json(const FileSnapshot& snapshot);

// After a recorded save: sets path's digest (a non-UTF-8 path text gets
// U+FFFD in place of its bad bytes). The file is written by SnapshotWrites.
void set_file_snapshot_entry(FileSnapshot& snapshot, const std::filesystem::path& path, const std::string& file_hash);

// Writes the whole snapshot as "<data_dir>/file_snapshot.json" (through a
// temporary sibling renamed into place). Error: the system's text.
Status write_file_snapshot(const std::filesystem::path& data_dir, const FileSnapshot& snapshot);

// When the snapshot file is rewritten. The file holds every path ever
// saved, so rewriting it after each save makes a burst of new files cost
// the square of its length; changes are written at most once a second
// instead, the first change after a quiet second at once.
class SnapshotWrites {
 public:
  static constexpr std::chrono::seconds kSpacing{1};

  void changed() { dirty_ = true; }
  bool pending() const { return dirty_; }
  // Writes when changed since the last write and no write was made in the
  // kSpacing before now. A failed write is said once ("[corvane-agent] could
  // not write {path}: {}") and tried again when due; the map keeps its
  // entries.
  void write_if_due(const std::filesystem::path& data_dir, const FileSnapshot& snapshot,
                    std::chrono::steady_clock::time_point now);
  // Writes when changed, whenever the last write was (before the loop ends).
  void flush(const std::filesystem::path& data_dir, const FileSnapshot& snapshot);

 private:
  void write(const std::filesystem::path& data_dir, const FileSnapshot& snapshot);

  bool dirty_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
  FailureNote failure_;
};

// How long one file may keep find_unchanged_files waiting without a chunk
// read (a hung network mount, a device that never answers).
inline constexpr std::chrono::milliseconds kHashStallLimit{2000};

// Final names of the snapshot's files whose content still has the stored
// digest, in map order, duplicates kept. Files that cannot be hashed, and
// paths without a plain UTF-8 final name, are left out silently. Hashing
// runs on a helper thread; a file that goes stall_limit without progress is
// left out and the rest go on on a new helper, so no one file holds the
// caller (start-up, a tick) for longer. When no helper can be started, the
// files not hashed yet are left out too, and a line says so.
// hash is hash_file but for tests.
using FileHasher = std::function<Result<FileDigest>(const std::filesystem::path&, const std::function<void()>&)>;
std::vector<std::string> find_unchanged_files(const FileSnapshot& snapshot,
                                              std::chrono::milliseconds stall_limit = kHashStallLimit,
                                              FileHasher hash = {});

}  // namespace corvane
