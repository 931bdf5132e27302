/*
 * Owns one lazily made sd-bus connection and makes it again after a loss, on a doubling back-off.
 * get() connects on first use, and again once lost_ is set and retry_at_ has passed. poll_entry
 * and process feed the main loop's poll, and either one drops the connection on an error. Dropping
 * sets the back-off and calls on_lost_.
 */
#include "platform/freedesktop/session_bus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane {

namespace {

constexpr int kMessagesPerProcess = 64;

std::string connect_failure(int error) {
  // sd-bus's own answer for "no address anywhere" reads "No medium found".
  if (error == ENOMEDIUM) return "DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are unset";
  return std::strerror(error);
}

}  // namespace

SessionBus::SessionBus(std::string address) : address_(std::move(address)) {}

SessionBus::~SessionBus() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

sd_bus* SessionBus::get() {
  if (bus_) return bus_;
  // Only the first call connects while lost_ is unset; lost_ is set only by drop(), so a first
  // connection that fails is not retried.
  if (!tried_) {
    tried_ = true;
    connect();
  } else if (lost_ && std::chrono::steady_clock::now() >= retry_at_ && !connect()) {
    // Each failed reconnect doubles the wait, up to kReconnectLongest: 2, 4, 8 … 60 s.
    backoff_ = std::min(backoff_ * 2, std::chrono::seconds(kReconnectLongest));
    retry_at_ = std::chrono::steady_clock::now() + backoff_;
  }
  return bus_;
}

bool SessionBus::connect() {
  sd_bus* bus = nullptr;
  int r;
  if (address_.empty()) {
    r = sd_bus_open_user(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    if (bus) sd_bus_unref(bus);
    failure_ = connect_failure(-r);
    return false;
  }
  sd_bus_set_method_call_timeout(bus, std::chrono::microseconds(kBusDaemonCallTimeout).count());
  bus_ = bus;
  // generation_ grows with every connection, so callers can tell a new connection from the old
  // one.
  ++generation_;
  connected_at_ = std::chrono::steady_clock::now();
  return true;
}

bool SessionBus::poll_entry(pollfd& entry, std::chrono::steady_clock::time_point& deadline) {
  if (!bus_) return false;
  int fd = sd_bus_get_fd(bus_);
  int events = sd_bus_get_events(bus_);
  if (fd < 0 || events < 0) {
    drop(fd < 0 ? -fd : -events);
    return false;
  }
  entry = pollfd{fd, static_cast<short>(events), 0};
  uint64_t usec = 0;
  if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
    // An absolute CLOCK_MONOTONIC time, the steady clock's own base here.
    auto at = std::chrono::steady_clock::time_point(std::chrono::microseconds(usec));
    if (at < deadline) deadline = at;
  }
  return true;
}

void SessionBus::process() {
  for (int i = 0; bus_ && i < kMessagesPerProcess; ++i) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      drop(-r);
      return;
    }
    // Zero means nothing more is pending now; a positive result asks for another round.
    if (r == 0) return;
  }
}

void SessionBus::drop(int error) {
  sd_bus_close(bus_);
  sd_bus_unref(bus_);
  bus_ = nullptr;
  failure_ = std::strerror(error);
  const auto now = std::chrono::steady_clock::now();
  // A connection that lasted kSteadyConnection restarts the wait at 1 s. A shorter one doubles the
  // previous wait, clamped to 1–60 s, so the 0 before any loss becomes 1.
  backoff_ = now - connected_at_ >= kSteadyConnection ? std::chrono::seconds(kReconnectFirst)
                                                      : std::clamp(backoff_ * 2, std::chrono::seconds(kReconnectFirst),
                                                                   std::chrono::seconds(kReconnectLongest));
  retry_at_ = now + backoff_;
  lost_ = true;
  if (on_lost_) on_lost_();
}

}  // namespace corvane
