#include "platform/wayland/wayland_pasteboard.h"

#include "base/diag.h"
#include "base/named_thread.h"
#include "base/text_measure.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <wayland-client.h>

namespace corvane::wayland {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectDeadline{2000};  // for the compositor's first answers

// The text types asked for, best first; of an offer's mime types only these
// are kept, as bits, however many it names.
struct TextType {
  const char* mime;
  TextMeasure::Encoding encoding;
};
constexpr TextType kTextTypes[] = {
    {"text/plain;charset=utf-8", TextMeasure::Encoding::utf8},
    {"UTF8_STRING", TextMeasure::Encoding::utf8},
    {"text/plain", TextMeasure::Encoding::utf8},  // no charset: what programs send is UTF-8
    {"TEXT", TextMeasure::Encoding::utf8},
    {"STRING", TextMeasure::Encoding::latin1},
};

struct Offer {
  explicit Offer(zwlr_data_control_offer_v1* p) : proxy(p) {}
  ~Offer() { zwlr_data_control_offer_v1_destroy(proxy); }
  Offer(const Offer&) = delete;
  Offer& operator=(const Offer&) = delete;
  zwlr_data_control_offer_v1* proxy;
  unsigned text_types = 0;  // bit i: kTextTypes[i] is offered
  bool baseline = false;    // the selection found at start: measured, never counted
};

struct Measured {
  enum class Outcome { text, no_text, timed_out } outcome = Outcome::no_text;
  TextMeasurement text;
};

// libwayland's own messages would go to standard error unasked; what matters
// is said in our words.
void quiet_log(const char*, va_list) {}

}  // namespace

struct WaylandPasteboard::Watch {
  explicit Watch(milliseconds deadline) : answer_deadline(deadline) {}
  ~Watch();

  // Waits for the compositor, the stop and fd (when >= 0), up to timeout
  // (none: no limit), then dispatches everything the compositor sent.
  // False once the connection is lost.
  bool pump(int fd, std::optional<milliseconds> timeout, bool* fd_ready = nullptr);
  bool roundtrip(milliseconds deadline);
  // The offer's text length; none when a newer selection came meanwhile,
  // the connection was lost or the thread is stopping.
  std::optional<Measured> measure(const Offer& offer);
  void take(const Offer& offer, const Measured& m);
  void run();

  milliseconds answer_deadline;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  struct {
    uint32_t ext_manager = 0, wlr_manager = 0, seat = 0;  // the first of each, by its global name
  } globals;
  zwlr_data_control_device_v1* device = nullptr;
  int wake_fd = -1;
  std::atomic<bool> stop{false};

  // Set by the listeners while events are dispatched.
  std::vector<std::unique_ptr<Offer>> introduced;  // offers that are not the selection (yet)
  std::unique_ptr<Offer> newest;                   // the newest selection, not measured yet
  bool changed = false;                            // a selection came since `newest` was taken
  bool first_selection = true;
  bool finished = false;

  std::optional<TextMeasurement> last;  // the text of the selection measured last
  bool again_said = false;

  std::mutex mu;
  PasteboardSnapshot snapshot;
};

namespace {

using Watch = WaylandPasteboard::Watch;

void on_offer_type(void* data, zwlr_data_control_offer_v1*, const char* mime) {
  auto* offer = static_cast<Offer*>(data);
  for (size_t i = 0; i < std::size(kTextTypes); ++i) {
    if (::strcasecmp(mime, kTextTypes[i].mime) == 0) offer->text_types |= 1u << i;
  }
}
constexpr zwlr_data_control_offer_v1_listener kOfferListener{on_offer_type};

void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
  auto* w = static_cast<Watch*>(data);
  auto offer = std::make_unique<Offer>(proxy);
  zwlr_data_control_offer_v1_add_listener(proxy, &kOfferListener, offer.get());
  w->introduced.push_back(std::move(offer));
}

void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
  auto* w = static_cast<Watch*>(data);
  std::unique_ptr<Offer> selected;
  for (auto& offer : w->introduced) {
    if (proxy && offer->proxy == proxy) selected = std::move(offer);
  }
  w->introduced.clear();  // an offer passed over is never the selection
  if (selected) selected->baseline = w->first_selection;
  w->first_selection = false;
  w->newest = std::move(selected);  // none: emptied (or an offer never introduced)
  w->changed = true;
}

void on_finished(void* data, zwlr_data_control_device_v1*) { static_cast<Watch*>(data)->finished = true; }

// Only under ext-data-control (it has the primary selection from its first
// version): its offers are let go at once.
void on_primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
  std::erase_if(static_cast<Watch*>(data)->introduced, [&](const auto& offer) { return offer->proxy == proxy; });
}

constexpr zwlr_data_control_device_v1_listener kDeviceListener{on_data_offer, on_selection, on_finished,
                                                               on_primary_selection};

// ext-data-control-v1 is the same protocol under its standard name (KWin
// offers only it from Plasma 6.5, wlroots both): the same requests, events
// and arguments in the same order. Only binding sends an interface's name,
// so the same code speaks it once its manager is bound by that name.
const wl_interface kExtManagerInterface = [] {
  wl_interface i = zwlr_data_control_manager_v1_interface;
  i.name = "ext_data_control_manager_v1";
  i.version = 1;
  return i;
}();

void on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t) {
  auto* w = static_cast<Watch*>(data);
  for (auto [wanted, found] : {std::pair{kExtManagerInterface.name, &w->globals.ext_manager},
                               std::pair{zwlr_data_control_manager_v1_interface.name, &w->globals.wlr_manager},
                               std::pair{wl_seat_interface.name, &w->globals.seat}}) {
    if (*found == 0 && std::strcmp(interface, wanted) == 0) *found = name;
  }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}  // a seat that goes ends the device: finished

constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

void on_sync_done(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }

constexpr wl_callback_listener kSyncListener{on_sync_done};

milliseconds left_until(Steady::time_point until) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(until - Steady::now()));
}

}  // namespace

WaylandPasteboard::Watch::~Watch() {
  introduced.clear();
  newest.reset();
  if (device) zwlr_data_control_device_v1_destroy(device);
  if (manager) zwlr_data_control_manager_v1_destroy(manager);
  if (seat) wl_seat_destroy(seat);
  if (registry) wl_registry_destroy(registry);
  if (display) wl_display_disconnect(display);
  if (wake_fd >= 0) ::close(wake_fd);
}

bool WaylandPasteboard::Watch::pump(int fd, std::optional<milliseconds> timeout, bool* fd_ready) {
  if (fd_ready) *fd_ready = false;
  while (wl_display_prepare_read(display) != 0) {
    if (wl_display_dispatch_pending(display) < 0) return false;
  }
  short display_events = POLLIN;
  if (wl_display_flush(display) < 0) {
    if (errno != EAGAIN) {
      wl_display_cancel_read(display);
      return false;
    }
    display_events |= POLLOUT;  // the rest of the requests once there is room
  }
  pollfd fds[3] = {{wl_display_get_fd(display), display_events, 0}, {wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
  const int wait =
      timeout ? static_cast<int>(std::min<int64_t>(timeout->count(), std::numeric_limits<int>::max())) : -1;
  const int n = ::poll(fds, fd >= 0 ? 3 : 2, wait);
  if (n < 0 && errno != EINTR) {
    wl_display_cancel_read(display);
    return false;
  }
  if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
    if (wl_display_read_events(display) < 0) return false;
  } else {
    wl_display_cancel_read(display);
  }
  if (fd_ready) *fd_ready = n > 0 && fd >= 0 && fds[2].revents != 0;
  return wl_display_dispatch_pending(display) >= 0;
}

bool WaylandPasteboard::Watch::roundtrip(milliseconds deadline) {
  bool done = false;
  wl_callback* sync = wl_display_sync(display);
  wl_callback_add_listener(sync, &kSyncListener, &done);
  const auto until = Steady::now() + deadline;
  bool alive = true;
  while (!done && alive && Steady::now() < until) alive = pump(-1, left_until(until));
  wl_callback_destroy(sync);
  return done;
}

std::optional<Measured> WaylandPasteboard::Watch::measure(const Offer& offer) {
  const TextType* type = nullptr;
  for (size_t i = 0; i < std::size(kTextTypes) && !type; ++i) {
    if (offer.text_types & (1u << i)) type = &kTextTypes[i];
  }
  if (!type) return Measured{};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Measured{Measured::Outcome::timed_out, {}};
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);  // ours only: the source writes as it likes
  zwlr_data_control_offer_v1_receive(offer.proxy, type->mime, fds[1]);
  ::close(fds[1]);  // the request holds a copy of its own
  TextMeasure text(type->encoding);
  const auto until = Steady::now() + answer_deadline;
  std::optional<Measured> result;
  for (;;) {
    if (Steady::now() >= until) {
      result = Measured{Measured::Outcome::timed_out, {}};
      break;
    }
    bool readable = false;
    if (!pump(fds[0], left_until(until), &readable) || stop || changed) break;  // lost, stopping, or replaced
    if (!readable) continue;
    char buf[65536];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      text.feed(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0) {
      result = Measured{Measured::Outcome::text, text.finish()};
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      result = Measured{Measured::Outcome::timed_out, {}};
      break;
    }
  }
  ::close(fds[0]);
  return result;
}

void WaylandPasteboard::Watch::take(const Offer& offer, const Measured& m) {
  const bool has_text = m.outcome == Measured::Outcome::text;
  if (has_text && !offer.baseline && last == m.text) {
    if (!again_said) {
      again_said = true;
      diagf(
          "the clipboard was offered again with the text already measured (by the compositor or a clipboard "
          "manager): such offers are not counted as copies");
    }
    return;
  }
  // A text not measured in time leaves the one before as it was: whether
  // this was it again is not known.
  if (m.outcome != Measured::Outcome::timed_out) last = has_text ? std::optional(m.text) : std::nullopt;
  if (offer.baseline) return;
  std::lock_guard lock(mu);
  snapshot.text_length =
      has_text ? static_cast<uint32_t>(std::min<uint64_t>(m.text.units, std::numeric_limits<uint32_t>::max())) : 0;
  ++snapshot.change_count;
}

void WaylandPasteboard::Watch::run() {
  for (;;) {
    while (changed && !stop) {
      changed = false;
      std::unique_ptr<Offer> offer = std::move(newest);
      if (!offer) continue;  // emptied: no copy
      if (auto m = measure(*offer)) take(*offer, *m);
    }
    if (stop) return;
    if (finished || wl_display_get_error(display) != 0) break;
    if (!pump(-1, std::nullopt) && !stop) break;
  }
  if (stop) return;
  {
    std::lock_guard lock(mu);
    snapshot.text_length = 0;  // as the stand-in: nothing more is seen
  }
  const int error = wl_display_get_error(display);
  diagf("the Wayland compositor {}: copies are no longer seen",
        error != 0 ? fmt::format("closed the clipboard connection ({})", std::strerror(error))
                   : std::string("ended the clipboard's data-control device"));
}

std::unique_ptr<WaylandPasteboard> WaylandPasteboard::start(std::string* why, milliseconds answer_deadline) {
  wl_log_set_handler_client(quiet_log);
  const char* name = std::getenv("WAYLAND_DISPLAY");
  const std::string where = fmt::format("WAYLAND_DISPLAY={}", name ? name : "");
  auto watch = std::make_unique<Watch>(answer_deadline);
  watch->display = wl_display_connect(nullptr);
  if (!watch->display) {
    *why = fmt::format("no Wayland compositor answers at {} ({})", where, std::strerror(errno));
    return nullptr;
  }
  watch->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watch->registry = wl_display_get_registry(watch->display);
  wl_registry_add_listener(watch->registry, &kRegistryListener, watch.get());
  if (watch->wake_fd < 0 || !watch->roundtrip(kConnectDeadline)) {
    *why = fmt::format("the Wayland compositor at {} did not answer", where);
    return nullptr;
  }
  const auto& found = watch->globals;
  if ((!found.ext_manager && !found.wlr_manager) || !found.seat) {
    *why = found.seat ? "the Wayland compositor offers no clipboard data-control (GNOME has none)"
                      : "the Wayland compositor has no seat";
    return nullptr;
  }
  // Version 1 of each is all the pasteboard needs; the standard name first.
  watch->manager = static_cast<zwlr_data_control_manager_v1*>(
      found.ext_manager
          ? wl_registry_bind(watch->registry, found.ext_manager, &kExtManagerInterface, 1)
          : wl_registry_bind(watch->registry, found.wlr_manager, &zwlr_data_control_manager_v1_interface, 1));
  watch->seat = static_cast<wl_seat*>(wl_registry_bind(watch->registry, found.seat, &wl_seat_interface, 1));
  watch->device = zwlr_data_control_manager_v1_get_data_device(watch->manager, watch->seat);
  zwlr_data_control_device_v1_add_listener(watch->device, &kDeviceListener, watch.get());
  // The selection held now comes on binding: the baseline, never a copy.
  if (!watch->roundtrip(kConnectDeadline)) {
    *why = fmt::format("the Wayland compositor at {} did not answer", where);
    return nullptr;
  }
  std::unique_ptr<WaylandPasteboard> pasteboard(new WaylandPasteboard(std::move(watch)));
  auto thread = spawn_thread("corvane-wl-clipboard", [w = pasteboard->watch_.get()] { w->run(); });
  if (!thread) {
    *why = fmt::format("the clipboard's thread could not start: {}", thread.error());
    return nullptr;
  }
  pasteboard->thread_ = std::move(*thread);
  return pasteboard;
}

WaylandPasteboard::WaylandPasteboard(std::unique_ptr<Watch> watch) : watch_(std::move(watch)) {}

WaylandPasteboard::~WaylandPasteboard() {
  watch_->stop = true;
  uint64_t one = 1;
  (void)!::write(watch_->wake_fd, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

PasteboardSnapshot WaylandPasteboard::pasteboard_snapshot() {
  std::lock_guard lock(watch_->mu);
  return watch_->snapshot;
}

}  // namespace corvane::wayland
