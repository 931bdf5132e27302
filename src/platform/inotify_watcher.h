// The file watcher on Linux inotify.
//
// One thread ("corvane-file-watcher") reads the inotify descriptor and calls
// the callback. Kinds: IN_CREATE → create; IN_CLOSE_WRITE → modify/content
// (the file is complete then; IN_MODIFY fires per write() and would hash
// half-written files); IN_ATTRIB → modify/metadata; IN_MOVED_TO →
// modify/rename; IN_DELETE, IN_MOVED_FROM → remove. A folder that appears
// inside a watched tree is watched at once and the files already in it are
// reported as created, so a save right after a mkdir is not lost.
#pragma once

#include "platform/file_watcher.h"

namespace corvane {

Result<std::unique_ptr<FileWatcher>> make_inotify_watcher(FileWatchCallback callback);

}  // namespace corvane
