#include "platform/linux/xdg_open_launcher.h"

#include "platform/linux/spawn.h"

namespace corvane {

Status XdgOpenLauncher::open(std::string_view target) {
  SpawnIo io;
  io.null_output = true;
  io.new_session = true;
  auto pid = spawn_program({program_, std::string(target)}, io);
  if (!pid) return std::move(pid).error();
  reap_in_background(*pid, "corvane-opener");
  return ok_status();
}

}  // namespace corvane
