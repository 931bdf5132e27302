// Starting other programs: by name from PATH, with argv passed as given
// (never through a shell), default signal handling and nothing blocked, and
// standard input on /dev/null so a child never takes the console's lines.
#pragma once

#include "base/error.h"
#include "base/named_thread.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane {

struct SpawnIo {
  int out_fd = -1;           // put on descriptor 1; -1 inherits
  int err_fd = -1;           // put on descriptor 2; -1 inherits
  bool null_output = false;  // 1 and 2 on /dev/null (overrides the two above)
  bool new_session = false;  // the child leads a session of its own
};

// posix_spawnp(argv[0], argv). Error: the system's text of a failed start.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, const SpawnIo& io);

// The child's wait status, retrying EINTR.
Result<int> wait_child(pid_t pid);

// Reaps the child on a detached thread, so it leaves no zombie and nobody
// waits for it. Without a thread a line says that the child is not reaped.
void reap_in_background(pid_t pid, ThreadName thread_name);

}  // namespace corvane
