// Saved-file capture: watches ~/Documents and ~/Desktop and turns each
// create or modify notification of a qualifying file into a FileSaveRecord
// on the file-save channel.
#pragma once

#include "agent/receipt_file_name.h"
#include "base/channel.h"
#include "base/datetime.h"
#include "base/error.h"
#include "platform/clock.h"
#include "platform/file_watcher.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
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

// Saves whose content could not be read, said once each: remembered until
// the path reads again (at most a few thousand of them).
struct UnreadSaves {
  std::unordered_set<std::string> said;
};

// The watcher callback: ignores watcher errors, removals and other kinds;
// for each path of a create or modify notification whose final name is a
// plain UTF-8 name not starting with "." or "~$" nor a receipt file name,
// and which is (after following links) a regular file that hashes, sends
// one record, without a line; a failed send is ignored. A file that is
// there but cannot be hashed is said once (UnreadSaves): "[corvane-agent]
// save of {path} not recorded: {hash error}". No merging: each notification gives its
// own records. A watched folder that is gone prints "[corvane-agent] watch
// dir gone: {} — watching it again once it reappears", and once it is
// watched again "[corvane-agent] watching {}".
void handle_file_event(const Result<FileChange>& change, const Sender<FileSaveRecord>& tx, UnreadSaves& unread,
                       Clock& clock = system_clock());
void handle_file_event(const Result<FileChange>& change, const Sender<FileSaveRecord>& tx,
                       Clock& clock = system_clock());

struct StartedFileWatcher {
  std::unique_ptr<FileWatcher> watcher;  // keep alive; dropping it ends the watching
  std::vector<std::filesystem::path> watched;
  // What watch_folders found, to be said by report_watch_folders: one line
  // (without the prefix) per folder passed over.
  std::vector<std::string> passed_over;
  std::vector<std::filesystem::path> looked_for;
};

// Makes a watcher whose callback is handle_file_event with tx, then watches
// each folder recursively, in order, printing nothing: a folder whose
// metadata cannot be read is passed over as "skipping non-existent watch
// dir: {}", one the watcher refuses as "could not watch {}: {}".
// Error: only the factory's own.
Result<StartedFileWatcher> watch_folders(const std::vector<std::filesystem::path>& dirs, Sender<FileSaveRecord> tx,
                                         const FileWatcherFactory& make_watcher);

// Prints the folders passed over. When none is watched, also "[corvane-agent]
// no folder to watch: looked for {} and {} — creating either one is enough,
// then start Corvane again", drops the watcher and returns the error "none of
// the requested directories could be watched".
Status report_watch_folders(StartedFileWatcher& started);

// watch_folders, then report_watch_folders.
Result<StartedFileWatcher> start_file_watcher(const std::vector<std::filesystem::path>& dirs, Sender<FileSaveRecord> tx,
                                              const FileWatcherFactory& make_watcher);

}  // namespace corvane
