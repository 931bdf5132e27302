// Saved-file capture: watches ~/Documents and ~/Desktop and turns each
// create or modify notification of a qualifying file into a FileSaveRecord
// on the file-save channel.
#pragma once

#include "base/channel.h"
#include "platform/file_watcher.h"
#include "base/datetime.h"
#include "platform/clock.h"
#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct FileSaveRecord {
  std::filesystem::path path;  // as notified
  std::string file_hash;       // lowercase hex SHA-256
  std::string extension;       // see file_extension
  uint64_t size = 0;           // bytes hashed
  UtcTime observed_at;         // taken after hashing
};

// documents_dir() and desktop_dir(), in that order; "./Documents" and
// "./Desktop" stand in when there is no home directory.
std::vector<std::filesystem::path> watch_dirs();

// The text after the last "." of a file name, case kept; empty when there is
// no "." or the only one is the first character.
std::string file_extension(std::string_view file_name);

// The watcher callback: ignores watcher errors, removals and other kinds;
// for each path of a create or modify notification whose final name is a
// plain UTF-8 name not starting with "." or "~$", and which is (after
// following links) a regular file that hashes, sends one record, without a
// line; a failed send is ignored. No merging: each notification gives its
// own records. A watched folder that is gone prints "[corvane-agent] watch
// dir gone: {} — watching it again once it reappears", and once it is
// watched again "[corvane-agent] watching {}".
void handle_file_event(const Result<FileChange>& change, const Sender<FileSaveRecord>& tx,
                       Clock& clock = system_clock());

struct StartedFileWatcher {
  std::unique_ptr<FileWatcher> watcher;  // keep alive; dropping it ends the watching
  std::vector<std::filesystem::path> watched;
};

// Makes a watcher whose callback is handle_file_event with tx, then watches
// each folder recursively, in order: a folder whose metadata cannot be read
// prints "[corvane-agent] skipping non-existent watch dir: {}", one the
// watcher refuses prints "[corvane-agent] could not watch {}: {}".
// Error: "none of the requested directories could be watched" when no
// folder is watched (the watcher is dropped), or the factory's own error.
Result<StartedFileWatcher> start_file_watcher(const std::vector<std::filesystem::path>& dirs,
                                              Sender<FileSaveRecord> tx,
                                              const FileWatcherFactory& make_watcher);

}  // namespace corvane
