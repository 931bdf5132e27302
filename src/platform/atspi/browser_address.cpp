#include "platform/atspi/browser_address.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds budget) : until_(Clock::now() + budget) {}
  // Milliseconds left; 0 once the budget is spent.
  int left_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
  }

 private:
  Clock::time_point until_;
};

template <typename T>
struct GObjectFree {
  void operator()(T* o) const { g_object_unref(o); }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectFree<T>>;

struct BusClose {
  void operator()(sd_bus* b) const { sd_bus_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
struct MessageFree {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageFree>;

// A connection to the bus at address, set up (authenticated, Hello
// answered) within the time left; sd-bus's own wait for that has no limit.
Bus connect_bus(const char* address, const Deadline& d) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  Bus bus(raw);
  if (sd_bus_set_address(raw, address) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0)
    return nullptr;
  for (;;) {
    int r = sd_bus_is_ready(raw);
    if (r != 0) return r > 0 ? std::move(bus) : nullptr;
    if ((r = sd_bus_process(raw, nullptr)) < 0) return nullptr;
    if (r > 0) continue;
    const int left = d.left_ms();
    if (left == 0 || sd_bus_wait(raw, static_cast<uint64_t>(left) * 1000) < 0) return nullptr;
  }
}

// One call on a connection that is set up, waiting at most the time left.
Message call(sd_bus* bus, const char* dest, const char* path, const char* iface, const char* method, const char* arg,
             const Deadline& d) {
  const int left = d.left_ms();
  if (left == 0) return nullptr;
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus, &m, dest, path, iface, method) < 0) return nullptr;
  Message request(m);
  if (arg != nullptr && sd_bus_message_append(m, "s", arg) < 0) return nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call(bus, m, static_cast<uint64_t>(left) * 1000, &error, &reply);
  sd_bus_error_free(&error);
  return Message(r < 0 ? nullptr : reply);
}

// The accessibility bus's address when one answers now, asked the way the
// library will ask it (its own calls there have no time limit), with a
// connection to it for the look-ups of the library's application names.
// Never autolaunches a session bus.
Bus accessibility_bus(const Deadline& d) {
  std::string address;
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    address = env;
  } else {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session == nullptr || *session == '\0') return nullptr;
    Bus s = connect_bus(session, d);
    if (!s) return nullptr;
    Message reply = call(s.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, d);
    const char* a = nullptr;
    if (!reply || sd_bus_message_read(reply.get(), "s", &a) < 0) return nullptr;
    address = a;
    // The library asks over libdbus's shared session connection, which by
    // default ends the whole process when the session bus goes away.
    if (DBusConnection* shared = dbus_bus_get(DBUS_BUS_SESSION, nullptr)) {
      dbus_connection_set_exit_on_disconnect(shared, FALSE);
      dbus_connection_unref(shared);
    }
  }
  if (address.empty()) return nullptr;
  return connect_bus(address.c_str(), d);
}

// libatspi speaks only through g_warning; the agent's diagnostics are its
// own, so the library is kept quiet.
void drop_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

class Atspi {
 public:
  std::optional<std::string> address(int32_t pid, BrowserFamily family, const Deadline& d, bool& no_tree) {
    if (!ready(d)) return std::nullopt;
    drain(d);
    AtspiAccessible* app = application(static_cast<uint32_t>(pid), d);
    if (app == nullptr) {
      no_tree = listed_ && d.left_ms() > 0;  // every application listed, and none is the browser
      return std::nullopt;
    }
    Ref<AtspiAccessible> app_ref(app);
    // The application's top-level window in the active state, then the
    // first web document in it, in tree order, that is showing and visible:
    // the front tab's top document (background tabs are not showing; frames
    // inside the page come after it).
    Ref<AtspiAccessible> frame(first_match(app, active_frame_, false, d));
    if (!frame) return std::nullopt;
    Ref<AtspiAccessible> document(first_match(frame.get(), visible_document_, true, d));
    if (!document) no_tree = d.left_ms() > 0;  // a window but no pages in the tree
    if (!document || !arm(d, document.get())) return std::nullopt;
    Ref<AtspiDocument> doc(atspi_accessible_get_document_iface(document.get()));
    if (!doc || !arm(d, doc.get())) return std::nullopt;
    GError* err = nullptr;
    char doc_url[] = "DocURL", uri[] = "URI";  // the library takes them as mutable
    gchar* value =
        atspi_document_get_document_attribute_value(doc.get(), family == BrowserFamily::firefox ? doc_url : uri, &err);
    g_clear_error(&err);
    std::optional<std::string> result;
    if (value != nullptr && *value != '\0') result = value;
    g_free(value);
    return result;
  }

 private:
  enum class State { fresh, ready, gone };

  // Bounds libatspi's next call to target by what is left of the budget;
  // false when nothing is. On a direct connection to the application the
  // library waits in a loop that may take up to twice its timeout, so it
  // gets half there.
  bool arm(const Deadline& d, gpointer target) const {
    int left = d.left_ms();
    if (left == 0) return false;
    AtspiApplication* app = ATSPI_OBJECT(target)->app;
    bool direct = app != nullptr && app->bus != nullptr && app->bus != bus_;
    atspi_set_timeout(direct ? std::max(1, left / 2) : left, 0);  // no start-up grace for young applications
    return true;
  }

  bool ready(const Deadline& d) {
    if (state_ == State::ready && !dbus_connection_get_is_connected(bus_)) state_ = State::gone;
    if (state_ != State::fresh) return state_ == State::ready;
    Bus lookups = accessibility_bus(d);
    if (!lookups) return false;
    int left = d.left_ms();
    if (left == 0) return false;
    atspi_set_timeout(left, 0);  // no start-up grace for young applications
    // libatspi logs without a domain of its own.
    g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK & ~G_LOG_LEVEL_ERROR), drop_log, nullptr);
    if (atspi_init() != 0) {
      atspi_exit();  // lets the next call try again
      return false;
    }
    lookups_ = std::move(lookups);
    bus_ = atspi_get_a11y_bus();
    dbus_connection_ref(bus_);
    dbus_connection_set_exit_on_disconnect(bus_, FALSE);
    active_frame_ = rule_for(ATSPI_ROLE_FRAME, {ATSPI_STATE_ACTIVE});
    visible_document_ = rule_for(ATSPI_ROLE_DOCUMENT_WEB, {ATSPI_STATE_SHOWING, ATSPI_STATE_VISIBLE});
    state_ = State::ready;
    return true;
  }

  // Messages that arrived since the last query (signals, late replies)
  // are handled now, so they never pile up; within the budget, like the rest.
  void drain(const Deadline& d) {
    while (d.left_ms() > 0 && dbus_connection_read_write(bus_, 0) &&
           dbus_connection_dispatch(bus_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    while (d.left_ms() > 0 && g_main_context_iteration(nullptr, FALSE)) {
    }
    while (d.left_ms() > 0 && sd_bus_process(lookups_.get(), nullptr) > 0) {
    }
  }

  // The application whose connection belongs to process pid (the window's
  // process: the browser's main process holds its accessibility tree).
  AtspiAccessible* application(uint32_t pid, const Deadline& d) {
    listed_ = false;
    // The desktop is made once the registry has listed it (a registry that
    // did not answer in time is asked again next time).
    if (desktop_ == nullptr) {
      int left = d.left_ms();
      if (left == 0) return nullptr;
      atspi_set_timeout(left, 0);
      desktop_ = atspi_get_desktop(0);
      if (desktop_ == nullptr) return nullptr;
    }
    if (!arm(d, desktop_)) return nullptr;
    GError* err = nullptr;
    int count = atspi_accessible_get_child_count(desktop_, &err);
    if (err != nullptr) {
      g_clear_error(&err);
      return nullptr;
    }
    AtspiAccessible* found = nullptr;
    bool every_one = true;
    for (int i = 0; i < count && found == nullptr; ++i) {
      if (!arm(d, desktop_)) {
        every_one = false;
        break;
      }
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop_, i, &err);
      g_clear_error(&err);
      if (app == nullptr) {
        every_one = false;
        continue;
      }
      const char* name = ATSPI_OBJECT(app)->app != nullptr ? ATSPI_OBJECT(app)->app->bus_name : nullptr;
      auto owner = name != nullptr ? process_of(name, d) : std::nullopt;
      if (!owner) every_one = false;
      if (owner == pid)
        found = app;
      else
        g_object_unref(app);
    }
    listed_ = found == nullptr && every_one;
    return found;
  }

  // Unique bus names are never reused on a bus, so a name's process, once
  // known, holds; the table is emptied now and then so names of
  // applications long gone do not pile up.
  std::optional<uint32_t> process_of(const std::string& bus_name, const Deadline& d) {
    if (auto it = pids_.find(bus_name); it != pids_.end()) return it->second;
    if (pids_.size() >= 256) pids_.clear();
    Message reply = call(lookups_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", bus_name.c_str(), d);
    uint32_t pid = 0;
    if (!reply || sd_bus_message_read(reply.get(), "u", &pid) < 0) return std::nullopt;
    pids_[bus_name] = pid;
    return pid;
  }

  // The first match of rule under root, in tree order; only root's children
  // are looked at unless traverse.
  AtspiAccessible* first_match(AtspiAccessible* root, AtspiMatchRule* rule, bool traverse, const Deadline& d) {
    if (!arm(d, root)) return nullptr;
    Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(root));
    if (!collection || !arm(d, collection.get())) return nullptr;
    GError* err = nullptr;
    GArray* matches =
        atspi_collection_get_matches(collection.get(), rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, traverse, &err);
    g_clear_error(&err);
    if (matches == nullptr) return nullptr;
    AtspiAccessible* first = nullptr;
    for (guint i = 0; i < matches->len; ++i) {
      auto* a = g_array_index(matches, AtspiAccessible*, i);
      if (first == nullptr)
        first = a;
      else
        g_object_unref(a);
    }
    g_array_free(matches, TRUE);
    return first;
  }

  // Objects of one role in all of the given states.
  static AtspiMatchRule* rule_for(AtspiRole role, std::initializer_list<AtspiStateType> all_of) {
    GArray* state_list = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    for (AtspiStateType s : all_of) g_array_append_val(state_list, s);
    Ref<AtspiStateSet> states(atspi_state_set_new(state_list));
    g_array_free(state_list, TRUE);
    GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
    g_array_append_val(roles, role);
    AtspiMatchRule* rule =
        atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, roles,
                             ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
    g_array_free(roles, TRUE);
    return rule;
  }

  State state_ = State::fresh;
  DBusConnection* bus_ = nullptr;       // libatspi's connection to the accessibility bus
  Bus lookups_;                         // ours to the same bus, for the bus driver's answers
  AtspiAccessible* desktop_ = nullptr;  // kept for the process's life, as the library keeps it
  AtspiMatchRule* active_frame_ = nullptr;
  AtspiMatchRule* visible_document_ = nullptr;
  std::map<std::string, uint32_t> pids_;  // process of each application, by unique bus name
  bool listed_ = false;                   // the last look-up asked every application and none matched
};

}  // namespace

std::optional<std::string> browser_front_tab_address(int32_t pid, BrowserFamily family,
                                                     std::chrono::milliseconds budget, bool* no_tree) {
  static Atspi atspi;  // never destroyed before the library's own state
  bool missing = false;
  std::optional<std::string> address;
  if (pid > 0 && budget > std::chrono::milliseconds::zero()) {
    Deadline d(budget);
    address = atspi.address(pid, family, d, missing);
  }
  if (no_tree) *no_tree = missing;
  return address;
}

}  // namespace corvane
