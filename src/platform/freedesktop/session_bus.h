// One connection to the D-Bus session bus, shared by the tray and the
// notifier and served from the main loop's own wait. Main thread only.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>

struct sd_bus;

namespace corvane {

class SessionBus {
 public:
  // address empty: the user's session bus (DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus).
  explicit SessionBus(std::string address = "");
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The connection; the first call connects. Null when there is none (never
  // was, or lost); failure() then says why.
  sd_bus* get();
  const std::string& failure() const { return failure_; }

  // What the loop's poll must watch for the connection, and the latest time
  // to wake for it (lowered into *deadline). False when not connected.
  bool poll_entry(pollfd& entry, std::chrono::steady_clock::time_point& deadline);
  // Dispatches what has arrived (a bounded number of messages per call, so a
  // flood never holds up a tick) and sends what is queued. A connection that
  // broke is closed and on_lost is called once.
  void process();
  void set_on_lost(std::function<void()> f) { on_lost_ = std::move(f); }

 private:
  void drop(int error);

  std::string address_;
  sd_bus* bus_ = nullptr;
  bool tried_ = false;
  std::string failure_;
  std::function<void()> on_lost_;
};

// How long a call to the bus daemon itself may take at start-up.
inline constexpr std::chrono::milliseconds kBusDaemonCallTimeout{1000};

}  // namespace corvane
