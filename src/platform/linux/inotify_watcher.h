// The file watcher on Linux inotify.
//
// One thread ("corvane-file-watcher") reads the inotify descriptor and keeps
// the watches; the callback runs on a second thread ("corvane-file-hasher",
// below normal priority), so a slow callback never lets the kernel's event
// queue overflow. Kinds: IN_CLOSE_WRITE → modify/content; IN_MOVED_TO →
// modify/rename; IN_ATTRIB → modify/metadata; IN_DELETE, IN_MOVED_FROM →
// remove; IN_CREATE → create, except for a new regular file: that one is
// being written, and is reported when closed after writing (its IN_ATTRIB
// too is passed over until then), never half-written. A folder that appears
// inside a watched tree is watched at once and the files already in it are
// reported as created, so a save right after a mkdir is not lost. A watched
// folder that is removed is reported as watch_lost, looked for again twice
// a second, and once it is back reported as watch_restored, watched, and its
// files reported as created.
#pragma once

#include "platform/file_watcher.h"

namespace corvane {

Result<std::unique_ptr<FileWatcher>> make_inotify_watcher(FileWatchCallback callback);

}  // namespace corvane
