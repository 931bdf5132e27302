#include "platform/x11/x11_pasteboard.h"

#include "base/named_thread.h"
#include "base/text_measure.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

namespace corvane::x11 {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Measured {
  TextMeasurement text;
  bool has_text = false;
};

// One CLIPBOARD event of XFixes: a new owner, or the owner gone.
struct OwnerChange {
  bool owned = false;  // a new owner took it (else it was emptied)
  Window owner = None;
  Time when = 0;        // the selection's timestamp
  bool recent = false;  // another change came within the manager window before it
};

// The CLIPBOARD changes as they come, of which only the newest matters: a
// change that a newer one replaced is never measured.
class Changes {
 public:
  Changes(int fixes_event, Atom clipboard, std::chrono::milliseconds manager_window)
      : fixes_event_(fixes_event), clipboard_(clipboard), window_(manager_window) {}
  // Takes ev when it is a CLIPBOARD change; false for any other event.
  bool take(const XEvent& ev) {
    if (ev.type != fixes_event_ + XFixesSelectionNotify) return false;
    const auto& se = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
    if (se.selection != clipboard_) return true;
    const SteadyTime now = std::chrono::steady_clock::now();
    newest_ = OwnerChange{se.subtype == XFixesSetSelectionOwnerNotify && se.owner != None, se.owner,
                          se.selection_timestamp, now - last_ < window_};
    last_ = now;
    return true;
  }
  bool waiting() const { return newest_.has_value(); }
  std::optional<OwnerChange> next() { return std::exchange(newest_, std::nullopt); }
  // A measurement just ended: the manager window counts from now.
  void measured() { last_ = std::chrono::steady_clock::now(); }

 private:
  int fixes_event_;
  Atom clipboard_;
  std::chrono::milliseconds window_;
  std::optional<OwnerChange> newest_;
  SteadyTime last_{};
};

// Asks the current owner for its text on the pasteboard thread's
// connection. Events are taken in the order they come (so Xlib's queue is
// never searched and never grows); one that is a newer owner change ends
// the measuring. The deadline holds for the whole answer, every property
// read included, whatever the owner keeps sending.
class SelectionReader {
 public:
  SelectionReader(Connection& c, Window w, std::chrono::milliseconds deadline, Changes& changes)
      : c_(c), d_(c.display()), w_(w), budget_(deadline), changes_(changes) {
    clipboard_ = c.atom("CLIPBOARD");
    targets_ = c.atom("TARGETS");
    utf8_ = c.atom("UTF8_STRING");
    text_plain_ = c.atom("text/plain;charset=utf-8");
    incr_ = c.atom("INCR");
    prop_ = c.atom("CORVANE_SELECTION");
  }

  // The text's length in UTF-16 units: 0 without a text target or when the
  // owner does not answer in time; none when a newer owner came meanwhile.
  std::optional<Measured> measure(Time when) {
    deadline_ = std::chrono::steady_clock::now() + budget_;
    std::vector<Atom> offered;
    auto listed = convert(targets_, when, [&](std::string_view, const std::vector<unsigned long>& items) {
      offered.insert(offered.end(), items.begin(), items.end());
    });
    if (listed == Outcome::replaced) return std::nullopt;
    if (listed == Outcome::timed_out) return Measured{};
    std::vector<Atom> order = {utf8_, text_plain_, XA_STRING};
    if (listed == Outcome::done) {
      std::erase_if(order, [&](Atom a) { return std::find(offered.begin(), offered.end(), a) == offered.end(); });
    }
    for (Atom target : order) {
      TextMeasure text(target == XA_STRING ? TextMeasure::Encoding::latin1 : TextMeasure::Encoding::utf8);
      auto outcome =
          convert(target, when, [&](std::string_view bytes, const std::vector<unsigned long>&) { text.feed(bytes); });
      if (outcome == Outcome::done) return Measured{text.finish(), true};
      if (outcome == Outcome::replaced) return std::nullopt;
      if (outcome == Outcome::timed_out) return Measured{};
    }
    return Measured{};
  }

 private:
  enum class Outcome { done, refused, timed_out, replaced };
  using Sink = std::function<void(std::string_view, const std::vector<unsigned long>&)>;

  bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }

  // The next event that match accepts, taking every event before it in
  // order: a newer owner change ends the wait (replaced), as do the
  // deadline and a lost server.
  Outcome wait_for(XEvent* ev, const std::function<bool(const XEvent&)>& match) {
    for (;;) {
      while (!c_.lost() && XPending(d_) > 0) {
        XNextEvent(d_, ev);
        if (changes_.take(*ev)) {
          if (changes_.waiting()) return Outcome::replaced;
          continue;
        }
        if (match(*ev)) return Outcome::done;
      }
      if (c_.lost()) return Outcome::refused;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Outcome::timed_out;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
  }

  // Reads the property in slices, handing each to sink; refused when it is
  // missing. Deleting it afterwards tells an INCR owner to send more.
  Outcome read_property(const Sink& sink, Atom* type_out, size_t* total_out) {
    long offset = 0;
    size_t total = 0;
    for (;;) {
      if (expired()) return Outcome::timed_out;  // an owner that keeps appending
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, w_, prop_, offset, 16384, False, AnyPropertyType, &type, &format, &count, &after,
                             &data) != Success) {
        return Outcome::refused;
      }
      if (type == None) {
        if (data) XFree(data);
        return Outcome::refused;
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
    return Outcome::done;
  }

  Outcome convert(Atom target, Time when, const Sink& sink) {
    XConvertSelection(d_, clipboard_, target, prop_, w_, when);
    XFlush(d_);
    XEvent ev;
    Outcome answered = wait_for(&ev, [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == w_ && e.xselection.selection == clipboard_ &&
             e.xselection.target == target;
    });
    if (answered != Outcome::done) return answered;
    if (ev.xselection.property == None) return Outcome::refused;
    Atom type = None;
    size_t total = 0;
    if (Outcome read = read_property(sink, &type, &total); read != Outcome::done) return read;
    if (type != incr_) return Outcome::done;
    // INCR: the owner sends pieces, each after we delete the last; an empty
    // piece ends it.
    for (;;) {
      Outcome piece = wait_for(&ev, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == w_ && e.xproperty.atom == prop_ &&
               e.xproperty.state == PropertyNewValue;
      });
      if (piece != Outcome::done) return piece;
      Outcome read = read_property(sink, &type, &total);
      if (read == Outcome::refused) continue;  // a notice of a value already gone
      if (read != Outcome::done) return read;
      if (total == 0) return Outcome::done;
    }
  }

  Connection& c_;
  Display* d_;
  Window w_;
  std::chrono::milliseconds budget_;
  Changes& changes_;
  SteadyTime deadline_{};
  Atom clipboard_, targets_, utf8_, text_plain_, incr_, prop_;
};

}  // namespace

std::unique_ptr<X11Pasteboard> X11Pasteboard::start(PasteboardTimings timings, bool wayland_session, Error* no_thread) {
  auto conn = Connection::open();
  if (!conn) return nullptr;
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(conn->display(), &event_base, &error_base)) return nullptr;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return nullptr;
  std::unique_ptr<X11Pasteboard> p(new X11Pasteboard(std::move(conn), timings, wayland_session, std::move(wake)));
  auto thread = spawn_thread("corvane-clipboard", [pasteboard = p.get()] { pasteboard->run(); });
  if (!thread) {
    if (no_thread) *no_thread = std::move(thread).error();
    return nullptr;
  }
  p->thread_ = std::move(*thread);
  return p;
}

X11Pasteboard::X11Pasteboard(std::unique_ptr<Connection> c, PasteboardTimings t, bool wayland_session, UniqueFd wake_fd)
    : conn_(std::move(c)), timings_(t), wayland_session_(wayland_session), wake_fd_(std::move(wake_fd)) {
  // Select before returning, so no owner change after start is missed.
  Display* d = conn_->display();
  window_ = XCreateSimpleWindow(d, conn_->root(), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, window_, PropertyChangeMask);
  XFixesSelectSelectionInput(d, window_, conn_->atom("CLIPBOARD"),
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
}

X11Pasteboard::~X11Pasteboard() {
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

PasteboardSnapshot X11Pasteboard::pasteboard_snapshot() {
  std::lock_guard lock(mu_);
  return {count_, length_};
}

void X11Pasteboard::run() {
  Display* d = conn_->display();
  int event_base = 0, error_base = 0;
  XFixesQueryExtension(d, &event_base, &error_base);
  Changes changes(event_base, conn_->atom("CLIPBOARD"), timings_.manager_window);
  std::optional<Measured> last;  // the text last counted, as length and digest only
  for (;;) {
    // Every event waiting, in order; of the owner changes only the newest is
    // kept, and the rest (answers to a measuring a newer owner cut short)
    // are dropped.
    XEvent ev;
    while (!conn_->lost() && XPending(d) > 0) {
      XNextEvent(d, &ev);
      (void)changes.take(ev);
    }
    while (!conn_->lost() && changes.waiting()) {
      const OwnerChange change = *changes.next();
      if (!change.owned) continue;  // emptied: no copy
      if (wayland_session_ && made_by_window_manager(*conn_, change.owner)) {
        last.reset();  // what it holds now was not measured here
        continue;
      }
      SelectionReader reader(*conn_, window_, timings_.answer_deadline, changes);
      std::optional<Measured> m = reader.measure(change.when);
      if (!m) continue;  // a newer owner came: that one is measured instead
      changes.measured();
      if (m->has_text && last && last->has_text && change.recent && last->text == m->text) {
        continue;  // the same text handed to a new owner: a manager keeping it
      }
      last = m;
      std::lock_guard lock(mu_);
      length_ = static_cast<uint32_t>(std::min<uint64_t>(m->text.units, std::numeric_limits<uint32_t>::max()));
      ++count_;
    }
    if (conn_->lost()) {
      std::lock_guard lock(mu_);
      length_ = 0;  // as the stand-in: nothing more is seen
      return;
    }
    if (XPending(d) > 0) continue;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stop_) return;
  }
}

}  // namespace corvane::x11
