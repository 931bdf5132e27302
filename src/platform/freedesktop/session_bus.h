// One connection to the D-Bus session bus, shared by the tray and the
// notifier and served from the main loop's own wait. Main thread only.
//
// A connection that breaks is closed (on_lost is called once) and made
// again on a later get(), no sooner than a back-off that doubles from 1 s
// to a minute while connections keep failing or breaking within
// kSteadyConnection; generation() tells a new connection from the one
// before. A bus that never answered is not tried again.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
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

  // The connection; the first call connects, and after a loss a call past
  // the back-off connects again. Null when there is none; failure() then
  // says why.
  sd_bus* get();
  const std::string& failure() const { return failure_; }
  // Counts the connections made; 0 before the first.
  uint64_t generation() const { return generation_; }

  // What the loop's poll must watch for the connection, and the latest time
  // to wake for it (lowered into *deadline). False when not connected.
  bool poll_entry(pollfd& entry, std::chrono::steady_clock::time_point& deadline);
  // Dispatches what has arrived (a bounded number of messages per call, so a
  // flood never holds up a tick) and sends what is queued. A connection that
  // broke is closed and on_lost is called once.
  void process();
  void set_on_lost(std::function<void()> f) { on_lost_ = std::move(f); }

 private:
  bool connect();
  void drop(int error);

  std::string address_;
  sd_bus* bus_ = nullptr;
  bool tried_ = false;
  bool lost_ = false;  // a connection was made and broke: make it again
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point connected_at_{}, retry_at_{};
  std::chrono::seconds backoff_{0};
  std::string failure_;
  std::function<void()> on_lost_;
};

// How long a call to the bus daemon itself may take at start-up.
inline constexpr std::chrono::milliseconds kBusDaemonCallTimeout{1000};
// The first and the longest wait before connecting again after a loss; a
// connection that lasted kSteadyConnection starts the back-off anew.
inline constexpr std::chrono::seconds kReconnectFirst{1}, kReconnectLongest{60}, kSteadyConnection{30};

}  // namespace corvane
