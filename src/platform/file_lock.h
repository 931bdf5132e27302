// Advisory whole-file locks, as the single-instance lock uses them.
#pragma once

namespace corvane {

// Takes an exclusive lock on the open file without waiting (retrying an
// interrupted call). False when another process holds it or the lock cannot
// be taken at all. The lock lasts while the descriptor is open, and the
// kernel drops it when the process dies.
bool try_lock_exclusive(int fd);

}  // namespace corvane
