#include "platform/console/console_tray.h"

#include "base/file_io.h"
#include "base/named_thread.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <utility>

namespace corvane {

namespace {

std::atomic<uint64_t> next_item_id{1};

// No item id comes near this; a longer line is junk and is dropped whole
// rather than held in memory.
constexpr size_t kMaxLine = 4096;

// Lines of in_fd become clicks while reading is set; blank lines are
// skipped. Ends at end of input.
void read_clicks(int in_fd, std::shared_ptr<std::atomic<bool>> reading) {
  bool skipping = false;  // inside an overlong line
  std::string pending;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (std::exchange(skipping, false)) continue;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || !*reading) continue;
      process_menu_events().push(line.substr(start));
    }
    if (pending.size() > kMaxLine) {
      pending.clear();
      skipping = true;
    }
  }
}

}  // namespace

// Shared with the writer thread, which may outlive the tray while blocked
// in a write.
struct ConsoleTray::Output {
  int fd;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> pending;
  bool stop = false;

  void run() {
    // A closed reader gives EPIPE here instead of ending the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || pending.has_value(); });
        if (!pending) return;
        text = std::move(*pending);
        pending.reset();
      }
      (void)write_all(fd, text);  // closed or broken: the text is dropped
    }
  }

  void post(std::string text) {
    {
      std::lock_guard lock(mu);
      pending = std::move(text);  // an unwritten older menu is superseded
    }
    cv.notify_one();
  }
};

ConsoleTray::ConsoleTray(int in_fd, int out_fd) : out_(std::make_shared<Output>()) {
  out_->fd = out_fd;
  auto started = spawn_detached_thread("corvane-menus", [out = out_] { out->run(); });
  if (started && in_fd >= 0) {
    started = spawn_detached_thread("corvane-clicks", [in_fd, reading = reading_] { read_clicks(in_fd, reading); });
  }
  if (!started) started_ = Error(fmt::format("spawn console tray thread: {}", started.error()));
}

ConsoleTray::~ConsoleTray() {
  {
    std::lock_guard lock(out_->mu);
    out_->stop = true;
  }
  out_->cv.notify_one();
}

Result<std::string> ConsoleTray::new_item_id() { return std::to_string(next_item_id.fetch_add(1)); }

Status ConsoleTray::create_tray(const TrayIcon& icon, std::string_view tooltip, const Menu& menu) {
  if (!started_) return started_;  // nothing would be shown or read
  if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return Error("tray icon buffer has the wrong size");
  std::string text = fmt::format("-- tray: {} ({}x{} icon) --\n", tooltip, icon.width, icon.height);
  {
    std::lock_guard lock(menu_mu_);
    menu_ = menu;
  }
  out_->post(text + render_menu_text(menu));
  return ok_status();
}

void ConsoleTray::set_menu(const Menu& menu) {
  {
    std::lock_guard lock(menu_mu_);
    menu_ = menu;
  }
  out_->post(render_menu_text(menu));
}

Menu ConsoleTray::current_menu() const {
  std::lock_guard lock(menu_mu_);
  return menu_;
}

void ConsoleTray::run(const std::function<void(LoopControl&)>& on_wake) {
  LoopControl control;
  for (;;) {
    on_wake(control);
    if (control.exit_requested()) return;
    menu_events().wait_until(control.deadline());
  }
}

}  // namespace corvane
