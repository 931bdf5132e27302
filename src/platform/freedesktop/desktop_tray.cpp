/*
 * Serves a StatusNotifierItem and its DBusMenuExporter menu on the session bus and falls back to
 * the ConsoleTray when the bus is missing, refuses the object, or the watcher is absent, errs or
 * leaves. Registration is two asynchronous calls: reading the watcher's ProtocolVersion, then
 * RegisterStatusNotifierItem, whose answer moves the menu to the panel. shown_ changes only in
 * register_item (nowhere to registering), to_panel and to_console. Four sd-bus slots tie the
 * object, the name-owner match and the pending calls to this tray; drop_slots releases them before
 * each attach and in the destructor. run interleaves bus processing, attaching to a new
 * connection, timers and the caller's wake, then waits on the bus and the menu event queue
 * together.
 */
#include "platform/freedesktop/desktop_tray.h"

#include "base/diag.h"

#include <systemd/sd-bus.h>

#include <unistd.h>

#include <cstring>

namespace corvane {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemTitle = "Corvane";
constexpr const char* kNoWatcher =
    "no StatusNotifierWatcher on the session bus (no panel shows tray items; on GNOME an AppIndicator extension "
    "does)";
constexpr const char* kNoTrayHostTitle = "Corvane is running";
constexpr const char* kNoTrayHostNotice =
    "No panel shows its tray icon and menu. On GNOME, turn on an AppIndicator extension; on other desktops, add a "
    "status notifier tray to the panel. The icon appears there as soon as one is running.";

// An empty array of pixmaps, for the overlay and attention icons this item never sets.
void append_empty_pixmaps(sd_bus_message* m) { sd_bus_message_append(m, "a(iiay)", 0); }

using Clock = std::chrono::steady_clock;

}  // namespace

// Reorders each RGBA pixel to A, R, G, B bytes, e.g. 10 20 30 255 becomes 255 10 20 30. A trailing
// partial pixel stays zero in the output.
std::vector<uint8_t> argb32_pixmap(const TrayIcon& icon) {
  std::vector<uint8_t> out(icon.rgba.size());
  for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    out[i] = icon.rgba[i + 3];
    out[i + 1] = icon.rgba[i];
    out[i + 2] = icon.rgba[i + 1];
    out[i + 3] = icon.rgba[i + 2];
  }
  return out;
}

std::string cut_text(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // Steps back over UTF-8 continuation bytes (10xxxxxx). E.g. with max 4 and "ab" followed by a
  // 3-byte character at bytes 2 to 4, bytes 4 and 3 are continuations, end stops at 2, and the
  // result is "ab…". The ellipsis is added past max, so the result can be up to 3 bytes longer
  // than max.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;  // not inside a character
  return std::string(text.substr(0, end)) + "…";
}

// The C entry points of the exported item; userdata is the tray.
struct DesktopTray::Handlers {
  // Every handler is registered with the tray as userdata, so this cast recovers the tray that
  // exported the object.
  static DesktopTray& tray(void* userdata) { return *static_cast<DesktopTray*>(userdata); }

  // One getter for every property in kItemVtable, chosen by name. Any name not matched explicitly
  // gets an empty string, which covers OverlayIconName, AttentionIconName and AttentionMovieName.
  static int item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                           void* userdata, sd_bus_error*) {
    DesktopTray& t = tray(userdata);
    const std::optional<InstalledIcon>& installed = t.options_.installed_icon;
    std::string_view p = property;
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", "corvane");
    if (p == "Title") return sd_bus_message_append(reply, "s", kItemTitle);
    if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    if (p == "IconName") return sd_bus_message_append(reply, "s", installed ? installed->name.c_str() : "");
    if (p == "IconThemePath") return sd_bus_message_append(reply, "s", installed ? installed->theme_path.c_str() : "");
    // A single pixmap of the converted icon; create_tray stores width and height together with
    // pixmap_, so they match its length.
    if (p == "IconPixmap") {
      int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", t.pixmap_width_, t.pixmap_height_);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', t.pixmap_.data(), t.pixmap_.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
      append_empty_pixmaps(reply);
      return 0;
    }
    if (p == "ToolTip") {
      // Icon name, empty icon pixmaps, the tray's tooltip as title and an empty description, as
      // the (sa(iiay)ss) signature in the vtable requires.
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = sd_bus_message_append(reply, "a(iiay)", 0);
      if (r >= 0) r = sd_bus_message_append(reply, "ss", t.tooltip_.c_str(), "");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    return sd_bus_message_append(reply, "s", "");  // the overlay and attention names, the movie
  }

  // Answers ContextMenu, SecondaryActivate and Scroll with an empty reply and does nothing else.
  static int no_op(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // The item is only a menu (ItemIsMenu). Of hosts that call Activate on a
  // left click, KDE Plasma shows the menu when it fails; LXQt's and MATE's
  // panels show nothing whatever the answer, so there the menu is on the
  // right click. Constant work, so a flood of calls costs nothing more.
  static int activate(sd_bus_message*, void*, sd_bus_error* error) {
    return sd_bus_error_set(error, SD_BUS_ERROR_NOT_SUPPORTED, "this item only shows its menu");
  }

  // Every answer, including an error or timeout reply, goes to on_protocol_version, which
  // registers in either case.
  static int protocol_version(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    tray(userdata).on_protocol_version(reply);
    return 0;
  }

  static int registered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    tray(userdata).on_registered(reply);
    return 0;
  }

  // A NameOwnerChanged for the watcher's name only, since attach's match filters on arg0. A signal
  // that cannot be read is ignored.
  static int owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    tray(userdata).on_watcher_owner(new_owner);
    return 0;
  }
};

namespace {

using H = DesktopTray::Handlers;

// Every property is marked const to sd-bus, so it announces no changes to them.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", H::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD_WITH_ARGS("ContextMenu", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT, H::no_op,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Activate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT, H::activate,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("SecondaryActivate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT, H::no_op,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Scroll", SD_BUS_ARGS("i", delta, "s", orientation), SD_BUS_NO_RESULT, H::no_op,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL_WITH_ARGS("NewStatus", SD_BUS_ARGS("s", status), 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// from_terminal_ is true when either console descriptor is a terminal; a negative in_fd counts as
// none. When it is true, create_tray plans no desktop notification.
DesktopTray::DesktopTray(SessionBus& bus, DesktopTrayOptions options)
    : bus_(bus),
      options_(std::move(options)),
      console_(options_.in_fd, options_.out_fd),
      menu_(menu_events(), options_.click_grace),
      from_terminal_((options_.in_fd >= 0 && ::isatty(options_.in_fd)) || ::isatty(options_.out_fd)) {
  console_.set_reading(false);  // until the menu is on the console
  // The conventional per-process item name, e.g. pid 4242 gives org.kde.StatusNotifierItem-4242-1.
  name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
}

// The loss callback captures this, so it is cleared first; every slot is then released so no
// handler can reach a destroyed tray.
DesktopTray::~DesktopTray() {
  bus_.set_on_lost(nullptr);
  drop_slots();
}

Result<std::string> DesktopTray::new_item_id() { return console_.new_item_id(); }

Status DesktopTray::create_tray(const TrayIcon& icon, std::string_view tooltip, const Menu& menu) {
  if (!console_.started()) return console_.started();  // the menu would have no place without a tray host
  // The buffer must be exactly width*height*4 bytes, computed in size_t; e.g. 22x22 needs 1936.
  if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return Error("tray icon buffer has the wrong size");
  // Kept for later: to_console builds the console tray from icon_ and tooltip_, and the item's
  // properties read the pixmap fields.
  icon_ = icon;
  pixmap_ = argb32_pixmap(icon);
  pixmap_width_ = static_cast<int32_t>(icon.width);
  pixmap_height_ = static_cast<int32_t>(icon.height);
  tooltip_ = std::string(tooltip);
  menu_.set_menu(menu);
  started_ = Clock::now();
  if (options_.notifier) {
    options_.notifier->set_icon(icon, options_.installed_icon);
    // The no-host notice is planned only with a notifier and when no console descriptor is a
    // terminal; to_panel cancels it.
    host_notice_due_ = !from_terminal_;
  }
  sd_bus* bus = bus_.get();
  // Without a bus the menu goes to the console, and creation still succeeds.
  if (bus == nullptr) {
    to_console(fmt::format("no session bus ({})", bus_.failure()));
    return ok_status();
  }
  // On loss, the slots of the dead connection go and the menu moves to the console; run attaches
  // again once bus_ reports a new generation.
  bus_.set_on_lost([this] {
    drop_slots();
    to_console("lost the session bus");
  });
  attach(bus);
  return ok_status();
}

// Exports the item and its menu on a (new) connection, then registers when
// a watcher is there.
void DesktopTray::attach(sd_bus* bus) {
  // Recorded first so run does not attach to the same connection again; drop_slots clears any
  // earlier export, including the menu's.
  attached_generation_ = bus_.generation();
  drop_slots();
  // Only this name's changes, so other clients coming and going never wake
  // the loop.
  const std::string match = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='{}'",
      kWatcherName);
  // The three steps short-circuit: the first refusal skips the rest, and drop_slots below undoes
  // what was added.
  bool exported = sd_bus_add_object_vtable(bus, &item_slot_, kItemPath, kItemInterface, kItemVtable, this) >= 0 &&
                  menu_.export_on(bus, kMenuPath) &&
                  sd_bus_add_match(bus, &watch_slot_, match.c_str(), H::owner_changed, this) >= 0;
  // The well-known name is the convention; the watcher is told the path and
  // takes the connection's name from the call, so the name is not needed.
  if (exported) (void)sd_bus_request_name(bus, name_.c_str(), 0);
  if (!exported) {
    drop_slots();
    to_console("the session bus refused the tray item");
    return;
  }
  // A blocking NameHasOwner check. An error or a false answer leaves the menu on the console; the
  // match added above still calls register_item once a watcher takes the name.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has_owner = 0;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error, &reply, "s", kWatcherName);
  if (r >= 0) r = sd_bus_message_read(reply, "b", &has_owner);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (r < 0 || !has_owner) {
    to_console(kNoWatcher);
    return;
  }
  register_item();
}

// First the watcher's protocol version, then the registration; neither
// answer is waited for here.
void DesktopTray::register_item() {
  sd_bus* bus = bus_.get();
  if (bus == nullptr) return;
  version_slot_ = sd_bus_slot_unref(version_slot_);  // answers still owed are no longer wanted
  register_slot_ = sd_bus_slot_unref(register_slot_);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kWatcherName, "/StatusNotifierWatcher",
                                         "org.freedesktop.DBus.Properties", "Get");
  if (r >= 0) r = sd_bus_message_append(m, "ss", kWatcherName, "ProtocolVersion");
  if (r >= 0) {
    // Answered from bus processing in run, with register_timeout as this call's own timeout.
    r = sd_bus_call_async(bus, &version_slot_, m, H::protocol_version, this,
                          std::chrono::microseconds(options_.register_timeout).count());
  }
  sd_bus_message_unref(m);
  if (r < 0) {
    to_console("the StatusNotifierWatcher could not be reached");
    return;
  }
  // Arms check_timers and run's deadline. Only a menu shown nowhere becomes registering; one
  // already on the console stays there until the registration's answer moves it.
  register_started_ = Clock::now();
  if (shown_ == Shown::nowhere) shown_ = Shown::registering;
}

void DesktopTray::on_protocol_version(sd_bus_message* reply) {
  version_slot_ = sd_bus_slot_unref(version_slot_);
  int32_t version = kWatcherProtocolVersion;
  // A watcher without the property is taken to speak this one.
  if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "v", "i", &version) >= 0 &&
      version != kWatcherProtocolVersion && !version_said_) {
    version_said_ = true;
    diagf(
        "tray: the StatusNotifierWatcher speaks protocol version {}, this agent version {} — registering all the same",
        version, kWatcherProtocolVersion);
  }
  sd_bus* bus = bus_.get();
  if (bus == nullptr) return;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                         "RegisterStatusNotifierItem");
  // By the object path: a watcher then takes the bus name from the call
  // itself instead of looking the name up, which some get wrong.
  if (r >= 0) r = sd_bus_message_append(m, "s", kItemPath);
  if (r >= 0) {
    // Waited for up to kRegisterAnswerLimit, far beyond register_timeout, so a slow watcher's
    // acceptance still moves the menu to the panel.
    r = sd_bus_call_async(bus, &register_slot_, m, H::registered, this,
                          std::chrono::microseconds(kRegisterAnswerLimit).count());
  }
  sd_bus_message_unref(m);
  if (r < 0) to_console("the StatusNotifierWatcher could not be reached");
}

void DesktopTray::on_registered(sd_bus_message* reply) {
  register_slot_ = sd_bus_slot_unref(register_slot_);
  if (!sd_bus_message_is_method_error(reply, nullptr)) {
    to_panel();
    return;
  }
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  // sd-bus answers with these errors itself when kRegisterAnswerLimit passes without a reply.
  if (sd_bus_error_has_names(e, SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT)) {
    to_console("the StatusNotifierWatcher never answered");
    return;
  }
  // Prefers the error's message, then its name; e.g. a 500-byte message is quoted cut to 160 bytes
  // plus an ellipsis.
  const char* why = e && e->message && *e->message ? e->message : e && e->name ? e->name : "no reason given";
  to_console(fmt::format("the StatusNotifierWatcher did not take the item ({})", cut_text(why, kMaxQuotedError)));
}

void DesktopTray::on_watcher_owner(const char* new_owner) {
  // Any new owner gets the registration anew; register_item itself drops calls still pending.
  if (new_owner && *new_owner) {
    register_item();
    return;
  }
  // An empty new owner means the watcher's name has no owner now, so answers still owed are no
  // longer wanted.
  version_slot_ = sd_bus_slot_unref(version_slot_);
  register_slot_ = sd_bus_slot_unref(register_slot_);
  to_console("the StatusNotifierWatcher left the session bus");
}

void DesktopTray::check_timers() {
  const auto now = Clock::now();
  // Said at most once: to_console sets shown_ to console, so later checks no longer see
  // registering.
  if (shown_ == Shown::registering && now - register_started_ >= options_.register_timeout) {
    // The answer may still come; it then moves the menu to the panel.
    to_console(fmt::format("the StatusNotifierWatcher has not answered within {:g} s",
                           std::chrono::duration<double>(options_.register_timeout).count()));
  }
  if (host_notice_due_ && now - started_ >= options_.tray_host_wait) {
    host_notice_due_ = false;
    // notifier is non-null here, since host_notice_due_ is set only when a notifier was given.
    options_.notifier->notify(kNoTrayHostTitle, kNoTrayHostNotice);
  }
}

void DesktopTray::to_panel() {
  // Logged only on a move to the panel; a registration after reattaching is quiet while already
  // there.
  if (shown_ != Shown::panel) diag("tray: registered with the StatusNotifierWatcher — menu in the panel");
  shown_ = Shown::panel;
  host_notice_due_ = false;
  // Standard input stops taking clicks; the console keeps its last menu.
  console_.set_reading(false);
}

void DesktopTray::to_console(std::string_view why) {
  // While on the console, later reasons are dropped, so only the first cause is logged.
  if (shown_ == Shown::console) return;
  diagf("tray: {} — menu on the console", why);
  shown_ = Shown::console;
  Menu menu = current_menu();
  // The console tray is created on the first fallback only; later fallbacks just give it the
  // current menu.
  if (!console_started_) {
    console_started_ = true;
    (void)console_.create_tray(icon_, tooltip_, menu);  // the icon was checked already
  } else {
    console_.set_menu(menu);
  }
  console_.set_reading(true);
}

// Releasing version_slot_ and register_slot_ also cancels their pending calls, so no answer from
// an old connection reaches this tray.
void DesktopTray::drop_slots() {
  version_slot_ = sd_bus_slot_unref(version_slot_);
  register_slot_ = sd_bus_slot_unref(register_slot_);
  watch_slot_ = sd_bus_slot_unref(watch_slot_);
  item_slot_ = sd_bus_slot_unref(item_slot_);
  menu_.unexport();
}

void DesktopTray::set_menu(const Menu& menu) {
  // The exporter always gets the menu; the console only while it shows it, because to_console
  // hands it current_menu when it takes over.
  menu_.set_menu(menu);
  if (shown_ == Shown::console) console_.set_menu(menu);
}

void DesktopTray::run(const std::function<void(LoopControl&)>& on_wake) {
  LoopControl control;
  for (;;) {
    bus_.process();  // clicks that arrived are queued before the tick looks
    // After a loss, a connection made again (here or by the notifier) gets
    // the item anew.
    if (sd_bus* bus = bus_.get(); bus && bus_.generation() != attached_generation_ && attached_generation_ != 0) {
      attach(bus);
    }
    check_timers();
    on_wake(control);
    if (control.exit_requested()) return;
    auto deadline = control.deadline();
    // The wait is cut short for the registration timeout and the host notice, so check_timers runs
    // on time.
    if (shown_ == Shown::registering) deadline = std::min(deadline, register_started_ + options_.register_timeout);
    if (host_notice_due_) deadline = std::min(deadline, started_ + options_.tray_host_wait);
    pollfd bus_entry{};
    bool on_bus = bus_.poll_entry(bus_entry, deadline);
    // Blocks until the deadline, a queued menu event or bus activity; without a connection only
    // the queue and the deadline wake it.
    menu_events().wait_until(deadline, on_bus ? std::span<pollfd>(&bus_entry, 1) : std::span<pollfd>());
  }
}

}  // namespace corvane
