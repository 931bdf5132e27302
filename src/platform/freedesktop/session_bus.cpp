#include "platform/freedesktop/session_bus.h"

#include <systemd/sd-bus.h>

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
  if (bus_ || tried_) return bus_;
  tried_ = true;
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
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, std::chrono::microseconds(kBusDaemonCallTimeout).count());
  bus_ = bus;
  return bus_;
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
    if (r == 0) return;
  }
}

void SessionBus::drop(int error) {
  sd_bus_close(bus_);
  sd_bus_unref(bus_);
  bus_ = nullptr;
  failure_ = std::strerror(error);
  if (on_lost_) on_lost_();
}

}  // namespace corvane
