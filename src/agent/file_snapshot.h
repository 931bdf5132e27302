// Content digests of saved files: hash_file, and the file snapshot (path →
// SHA-256 hex) kept in memory and in "file_snapshot.json" of the data folder.
#pragma once

#include "receipts/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

struct FileDigest {
  std::string hex;    // 64 lowercase hex characters
  uint64_t size = 0;  // bytes read
};

// SHA-256 of the file's content, read through one 64 KiB buffer. Error: the
// system's text of a failed open or read (a directory fails at its read).
// Thread-safe; the file watcher runs it on its own thread.
Result<FileDigest> hash_file(const std::filesystem::path& path);

// Path text → digest hex.
using FileSnapshot = std::unordered_map<std::string, std::string>;

// The map in "<data_dir>/file_snapshot.json", or an empty map when the file
// is missing, unreadable, not UTF-8, or not one JSON object of strings. A
// repeated key keeps its last value.
FileSnapshot load_file_snapshot(const std::filesystem::path& data_dir);

// The compact JSON object of the snapshot, in the map's order.
std::string file_snapshot_json(const FileSnapshot& snapshot);

// After a recorded save: sets path's digest (a non-UTF-8 path text gets
// U+FFFD in place of its bad bytes) and rewrites "file_snapshot.json" whole.
// A failed write is ignored; the map keeps the entry.
void update_file_snapshot(const std::filesystem::path& data_dir, FileSnapshot& snapshot,
                          const std::filesystem::path& path, const std::string& file_hash);

// Final names of the snapshot's files whose content still has the stored
// digest, in map order, duplicates kept. Files that cannot be hashed, and
// paths without a plain UTF-8 final name, are left out silently.
std::vector<std::string> find_unchanged_files(const FileSnapshot& snapshot);

}  // namespace corvane
