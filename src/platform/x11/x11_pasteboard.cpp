#include "platform/x11/x11_pasteboard.h"

#include "platform/x11/utf16_count.h"
#include "platform/x11/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>

namespace corvane::x11 {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// 64-bit FNV-1a: enough to tell the same text handed over again from a new
// one, and no way back to the text.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void feed(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  }
};

struct Measured {
  uint64_t units = 0;
  uint64_t digest = 0;
  bool has_text = false;
};

// Asks the current owner for its text on the pasteboard thread's connection.
class SelectionReader {
 public:
  SelectionReader(Connection& c, Window w, std::chrono::milliseconds deadline)
      : c_(c), d_(c.display()), w_(w), budget_(deadline) {
    clipboard_ = c.atom("CLIPBOARD");
    targets_ = c.atom("TARGETS");
    utf8_ = c.atom("UTF8_STRING");
    text_plain_ = c.atom("text/plain;charset=utf-8");
    incr_ = c.atom("INCR");
    prop_ = c.atom("CORVANE_SELECTION");
  }

  // The text's length in UTF-16 units: 0 without a text target or when the
  // owner does not answer in time.
  Measured measure(Time when) {
    deadline_ = std::chrono::steady_clock::now() + budget_;
    std::vector<Atom> offered;
    bool listed = convert(targets_, when, [&](std::string_view, const std::vector<unsigned long>& items) {
      offered.insert(offered.end(), items.begin(), items.end());
    }) == Outcome::done;
    if (!listed && timed_out_) return {};
    std::vector<Atom> order = {utf8_, text_plain_, XA_STRING};
    if (listed) {
      std::erase_if(order, [&](Atom a) { return std::find(offered.begin(), offered.end(), a) == offered.end(); });
    }
    for (Atom target : order) {
      Utf16Counter counter;
      uint64_t latin1_units = 0;
      Digest digest;
      auto outcome = convert(target, when, [&](std::string_view bytes, const std::vector<unsigned long>&) {
        digest.feed(bytes);
        if (target == XA_STRING) {
          latin1_units += bytes.size();  // one unit per Latin-1 character
        } else {
          counter.feed(bytes);
        }
      });
      if (outcome == Outcome::done) {
        return {target == XA_STRING ? latin1_units : counter.finish(), digest.h, true};
      }
      if (timed_out_) return {};
    }
    return {};
  }

 private:
  enum class Outcome { done, refused };
  using Sink = std::function<void(std::string_view, const std::vector<unsigned long>&)>;

  // Waits for an event of `type` on our window that `match` accepts.
  bool wait_for(int type, XEvent* ev, const std::function<bool(const XEvent&)>& match) {
    for (;;) {
      while (XCheckTypedWindowEvent(d_, w_, type, ev)) {
        if (match(*ev)) return true;
      }
      if (c_.lost()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return false;
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
  }

  // Reads the property in slices, handing each to sink; false when it is
  // missing. Deleting it afterwards tells an INCR owner to send more.
  bool read_property(const Sink& sink, Atom* type_out, size_t* total_out) {
    long offset = 0;
    size_t total = 0;
    for (;;) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, w_, prop_, offset, 16384, False, AnyPropertyType, &type, &format, &count, &after,
                             &data) != Success) {
        return false;
      }
      if (type == None) {
        if (data) XFree(data);
        return false;
      }
      *type_out = type;
      if (data && type != incr_) {
        if (format == 8) {
          sink(std::string_view(reinterpret_cast<const char*>(data), count), {});
          total += count;
        } else if (format == 32) {
          const auto* items = reinterpret_cast<const unsigned long*>(data);
          sink({}, std::vector<unsigned long>(items, items + count));
          total += count;
        }
      }
      const size_t step_bytes = format == 32 ? count * 4 : format == 16 ? count * 2 : count;
      if (data) XFree(data);
      if (after == 0) break;
      offset += static_cast<long>(step_bytes / 4);
    }
    *total_out = total;
    XDeleteProperty(d_, w_, prop_);
    XFlush(d_);
    return true;
  }

  Outcome convert(Atom target, Time when, const Sink& sink) {
    timed_out_ = false;
    XEvent ev;
    while (XCheckTypedWindowEvent(d_, w_, PropertyNotify, &ev)) {
    }
    XConvertSelection(d_, clipboard_, target, prop_, w_, when);
    XFlush(d_);
    bool answered = wait_for(SelectionNotify, &ev, [&](const XEvent& e) {
      return e.xselection.selection == clipboard_ && e.xselection.target == target;
    });
    if (!answered || ev.xselection.property == None) return Outcome::refused;
    Atom type = None;
    size_t total = 0;
    if (!read_property(sink, &type, &total)) return Outcome::refused;
    if (type != incr_) return Outcome::done;
    // INCR: the owner sends pieces, each after we delete the last; an empty
    // piece ends it.
    for (;;) {
      bool piece = wait_for(PropertyNotify, &ev, [&](const XEvent& e) {
        return e.xproperty.atom == prop_ && e.xproperty.state == PropertyNewValue;
      });
      if (!piece) return Outcome::refused;
      if (!read_property(sink, &type, &total)) continue;  // the INCR marker's own notice
      if (total == 0) return Outcome::done;
    }
  }

  Connection& c_;
  Display* d_;
  Window w_;
  std::chrono::milliseconds budget_;
  SteadyTime deadline_{};
  bool timed_out_ = false;
  Atom clipboard_, targets_, utf8_, text_plain_, incr_, prop_;
};

}  // namespace

std::unique_ptr<X11Pasteboard> X11Pasteboard::start(PasteboardTimings timings) {
  auto conn = Connection::open();
  if (!conn) return nullptr;
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(conn->display(), &event_base, &error_base)) return nullptr;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return nullptr;
  std::unique_ptr<X11Pasteboard> p(new X11Pasteboard(std::move(conn), timings, wake));
  return p;
}

X11Pasteboard::X11Pasteboard(std::unique_ptr<Connection> c, PasteboardTimings t, int wake_fd)
    : conn_(std::move(c)), timings_(t), wake_fd_(wake_fd) {
  // Select before returning, so no owner change after start is missed.
  Display* d = conn_->display();
  window_ = XCreateSimpleWindow(d, conn_->root(), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, window_, PropertyChangeMask);
  XFixesSelectSelectionInput(d, window_, conn_->atom("CLIPBOARD"),
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), std::string("corvane-pasteboard").substr(0, 15).c_str());
    run();
  });
}

X11Pasteboard::~X11Pasteboard() {
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wake_fd_);
}

int64_t X11Pasteboard::pasteboard_change_count() {
  std::lock_guard lock(mu_);
  return count_;
}

uint32_t X11Pasteboard::pasteboard_text_length() {
  std::lock_guard lock(mu_);
  return length_;
}

void X11Pasteboard::run() {
  Display* d = conn_->display();
  int event_base = 0, error_base = 0;
  XFixesQueryExtension(d, &event_base, &error_base);
  const Atom clipboard = conn_->atom("CLIPBOARD");
  std::optional<Measured> last;  // the text last counted, as length and digest only
  SteadyTime last_change{};
  for (;;) {
    while (!conn_->lost() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != event_base + XFixesSelectionNotify) continue;
      const auto& se = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (se.selection != clipboard) continue;
      const SteadyTime now = std::chrono::steady_clock::now();
      const bool recent = now - last_change < timings_.manager_window;
      last_change = now;
      if (se.subtype != XFixesSetSelectionOwnerNotify || se.owner == None) continue;  // emptied
      SelectionReader reader(*conn_, window_, timings_.answer_deadline);
      Measured m = reader.measure(se.selection_timestamp);
      last_change = std::chrono::steady_clock::now();
      if (m.has_text && last && last->has_text && recent && last->units == m.units && last->digest == m.digest) {
        continue;  // the same text handed to a new owner: a manager keeping it
      }
      last = m;
      std::lock_guard lock(mu_);
      length_ = static_cast<uint32_t>(std::min<uint64_t>(m.units, std::numeric_limits<uint32_t>::max()));
      ++count_;
    }
    if (conn_->lost()) {
      std::lock_guard lock(mu_);
      length_ = 0;  // as the stand-in: nothing more is seen
      return;
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stop_) return;
  }
}

}  // namespace corvane::x11
