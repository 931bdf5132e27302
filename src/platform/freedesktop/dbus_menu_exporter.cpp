/*
 * Serves a Menu over sd-bus as the com.canonical.dbusmenu interface. export_on registers the
 * vtable with this object as userdata, and the Handlers answer layout, property, event and
 * about-to-show calls from rows_, the numbered rows laid out from menu_. set_menu and reshape lay
 * menu_ into rows_, and announce turns the resulting changes into ItemsPropertiesUpdated and
 * LayoutUpdated signals, raising revision_ whenever a layout changed. open_ holds the root and
 * submenus that a host says it is showing. What rows_ leaves waiting while something is shown is
 * laid out once the last shown menu closes or the root is about to be shown again. Clicks on
 * enabled items are pushed to clicks_.
 */
#include "platform/freedesktop/dbus_menu_exporter.h"

#include "base/diag.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>
#include <utility>

namespace corvane {

namespace {

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The properties this menu has, as bits of a wanted-set.
constexpr std::array<std::string_view, 4> kPropertyNames = {"type", "label", "enabled", "children-display"};
using Wanted = uint32_t;
// With four names this is (1 << 4) - 1 = 0xF, every property's bit.
constexpr Wanted kAllProperties = (1u << kPropertyNames.size()) - 1;

// A name the menu does not have gives 0, so it adds nothing to a wanted-set. It also makes
// append_dict skip any property whose name is not in kPropertyNames.
Wanted property_bit(std::string_view name) {
  for (size_t i = 0; i < kPropertyNames.size(); ++i)
    if (kPropertyNames[i] == name) return 1u << i;
  return 0;
}

// Reads a property-name list (as) once, looking at no more than
// kMaxListedNames of them: the set of this menu's properties it names, or
// all of them for an empty list. Names the menu does not have are ignored.
int read_wanted(sd_bus_message* m, Wanted& wanted) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  wanted = 0;
  size_t count = 0;
  const char* name = nullptr;
  // Reading stops after kMaxListedNames names even if more follow. The rest are left unread, which
  // is harmless because the name list is the last argument read.
  while (count < kMaxListedNames && (r = sd_bus_message_read_basic(m, 's', &name)) > 0) {
    wanted |= property_bit(name);
    ++count;
  }
  if (r < 0) return r;
  // Only a truly empty list means "all". A list naming only unknown properties leaves wanted at 0,
  // and the dictionaries then come out empty.
  if (count == 0) wanted = kAllProperties;
  return 0;  // what follows the names is never read
}

// Reads an id list (ai): a view of at most kMaxListedIds of its ids.
int read_ids(sd_bus_message* m, std::span<const int32_t>& ids) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  // size is in bytes, so 12 bytes give 3 ids, and the count is then capped at kMaxListedIds. The
  // span points into the message, so it is valid only while m lives.
  ids = {static_cast<const int32_t*>(data), std::min(size / sizeof(int32_t), kMaxListedIds)};
  return 0;
}

// Takes over reply: it is unreferenced whether or not it was sent, and the first error is
// returned. With a null bus, sd_bus_send uses the bus the message belongs to.
int send_reply(sd_bus_message* reply, int r) {
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int unknown_item(sd_bus_error* error, int32_t id) {
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

}  // namespace

// unexport also forgets open_ and lays out anything still waiting.
DBusMenuExporter::~DBusMenuExporter() { unexport(); }

namespace {

int append_value(sd_bus_message* m, const std::variant<std::string, bool>& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return sd_bus_message_append(m, "v", "s", s->c_str());
  // The bool goes through the variadic append as an int.
  return sd_bus_message_append(m, "v", "b", static_cast<int>(std::get<bool>(v)));
}

// A property dictionary a{sv}: the wanted ones of props.
template <class Props>
int append_dict(sd_bus_message* m, const Props& props, Wanted wanted) {
  // Every step runs only while r is non-negative, so the first failure skips the remaining entries
  // and both closes, and that failure is returned.
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [name, value] : props) {
    if (r < 0) break;
    if (!(wanted & property_bit(name))) continue;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", name.c_str());
    if (r >= 0) r = append_value(m, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

// Static callbacks for the vtable. Each one recovers the exporter from the userdata given in
// export_on.
struct DBusMenuExporter::Handlers {
  static DBusMenuExporter& self(void* userdata) { return *static_cast<DBusMenuExporter*>(userdata); }

  // The property dictionary a{sv} of item n, the wanted properties only.
  static int append_props(const DBusMenuExporter& e, sd_bus_message* m, int32_t n, Wanted wanted) {
    // An unknown number gets an empty dictionary rather than an error; callers that must reject
    // such numbers check known() first.
    const MenuRows::Row* row = e.rows_.row(n);
    return append_dict(m, row ? row->props : MenuRows::Props{}, wanted);
  }

  // (ia{sv}av) for item n with its children down to depth levels (negative:
  // all); the menu is two levels deep, so the recursion is too.
  static int append_layout(const DBusMenuExporter& e, sd_bus_message* m, int32_t n, int32_t depth, Wanted wanted) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", n);
    if (r >= 0) r = append_props(e, m, n, wanted);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    const MenuRows::Row* row = e.rows_.row(n);
    // Depth 0 lists the item with an empty child array. A positive depth shrinks by one per level,
    // and -1 is passed down unchanged. So depth 1 on the root lists its children, each with no
    // children of its own.
    if (depth != 0 && row) {
      for (int32_t child : row->children) {
        if (r < 0) break;
        r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = append_layout(e, m, child, depth < 0 ? depth : depth - 1, wanted);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  static bool known(const DBusMenuExporter& e, int32_t n) { return e.rows_.row(n) != nullptr; }

  static int get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const DBusMenuExporter& e = self(userdata);
    int32_t parent = 0, depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    // -1 is the only negative depth accepted, and the depth is checked before the parent number.
    if (depth < -1) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "invalid recursion depth %d", depth);
    if (!known(e, parent)) return unknown_item(error, parent);
    Wanted wanted = 0;
    if ((r = read_wanted(m, wanted)) < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    // The revision comes first, so a host can compare it with the one in LayoutUpdated.
    if (r >= 0) r = sd_bus_message_append(reply, "u", e.revision_);
    if (r >= 0) r = append_layout(e, reply, parent, depth, wanted);
    return send_reply(reply, r);
  }

  // Each known id once, in the order asked; an empty list asks for all.
  static int get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const DBusMenuExporter& e = self(userdata);
    std::span<const int32_t> ids;
    int r = read_ids(m, ids);
    if (r < 0) return r;
    Wanted wanted = 0;
    if ((r = read_wanted(m, wanted)) < 0) return r;
    std::vector<int32_t> answer;
    // The root 0 is left out of "all", and the ids are sorted, so the answer is in ascending
    // order.
    if (ids.empty()) {
      for (const auto& [n, row] : e.rows_.rows())
        if (n != 0) answer.push_back(n);
      std::sort(answer.begin(), answer.end());
    } else {
      std::unordered_set<int32_t> seen;
      for (int32_t id : ids) {
        // Unknown ids are dropped silently and repeats are answered once. For example, [5, 3, 5,
        // 99] with 99 unknown answers [5, 3].
        if (known(e, id) && seen.insert(id).second) answer.push_back(id);
      }
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t id : answer) {
      if (r < 0) break;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = append_props(e, reply, id, wanted);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return send_reply(reply, r);
  }

  static int get_property(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const DBusMenuExporter& e = self(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    const MenuRows::Row* row = e.rows_.row(id);
    if (!row) return unknown_item(error, id);
    // The lookup covers every property the row holds, not only those in kPropertyNames.
    auto prop = row->props.find(name);
    if (prop == row->props.end()) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no such property", id);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = append_value(reply, prop->second);
    return send_reply(reply, r);
  }

  // A click on a row showing an enabled item reaches the queue, unless the
  // row took that item just before; "opened" and "closed" of the root or a
  // submenu say what a host shows; anything else (other events, disabled
  // items, separators, submenus, rows whose item left) is dropped. False
  // for an unknown number.
  static bool deliver(DBusMenuExporter& e, int32_t id, const char* type) {
    MenuRows::Row* row = e.rows_.mutable_row(id);
    if (!row) return false;
    const std::string_view t = type;
    if (t == "opened" || t == "closed") {
      // opened and closed on a row that is not a submenu are accepted but change nothing.
      if (row->kind == MenuItem::Kind::submenu) e.opened(id, t == "opened");
      return true;
    }
    auto enabled = row->props.find("enabled");
    if (t != "clicked" || row->kind != MenuItem::Kind::item || row->left || enabled == row->props.end() ||
        !std::get<bool>(enabled->second)) {
      return true;
    }
    // A click within click_grace_ of the row taking its current item is refused. doubt_said keeps
    // the diagnostic to one per row while it stays set.
    if (std::chrono::steady_clock::now() - row->took_at < e.click_grace_) {
      if (!std::exchange(row->doubt_said, true)) {
        diag(
            "tray: a click came just as its menu item changed, and is not taken: it may have been meant for the "
            "item shown there before");
      }
      return true;
    }
    // What is pushed is the item's id, not the row number the host sent.
    e.clicks_.push(row->id);
    return true;
  }

  static int event(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int32_t id = 0;
    const char* type = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &type);
    if (r < 0) return r;
    deliver(self(userdata), id, type);
    // The reply is empty and successful even for an unknown number, because Event declares no
    // error result.
    return sd_bus_reply_method_return(m, "");
  }

  // At most kMaxListedIds events are looked at; each unknown id is named
  // once in the answer.
  static int event_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DBusMenuExporter& e = self(userdata);
    std::vector<int32_t> unknown;
    std::unordered_set<int32_t> named;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    // The loop ends when the array runs out (r == 0) or after kMaxListedIds events; any later
    // events are never read.
    for (size_t n = 0; n < kMaxListedIds && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0; ++n) {
      int32_t id = 0;
      const char* type = nullptr;
      r = sd_bus_message_read(m, "is", &id, &type);
      // The event data and timestamp are not used, only skipped to reach the end of the struct.
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
      // An unknown number is listed only once, however often it repeats.
      if (!deliver(e, id, type) && named.insert(id).second) unknown.push_back(id);
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    return send_reply(reply, r);
  }

  // The root about to be shown is a host opening the menu anew: no
  // submenu of an earlier showing is open any more, and what waited is laid
  // out now, before the host draws the menu. True when that changed rows.
  static bool about_to_show_root(DBusMenuExporter& e) {
    // Keeps only 0, the root, so submenus from the earlier showing no longer hold back reshape.
    std::erase_if(e.open_, [](int32_t n) { return n != 0; });
    return e.reshape();
  }

  static int about_to_show(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    DBusMenuExporter& e = self(userdata);
    int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    if (!known(e, id)) return unknown_item(error, id);
    // Only the root can answer true; a submenu about to be shown always answers false.
    return sd_bus_reply_method_return(m, "b", static_cast<int>(id == 0 && about_to_show_root(e)));
  }

  static int about_to_show_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DBusMenuExporter& e = self(userdata);
    std::span<const int32_t> ids;
    int r = read_ids(m, ids);
    if (r < 0) return r;
    std::vector<int32_t> unknown, updates;
    std::unordered_set<int32_t> named;
    bool root = false;
    for (int32_t id : ids) {
      // Unknown ids are reported but do not stop the root from being handled.
      if (!known(e, id) && named.insert(id).second) unknown.push_back(id);
      root = root || id == 0;
    }
    // The root is named as needing an update only when reshape changed layouts.
    if (root && about_to_show_root(e)) updates.push_back(0);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', updates.data(), updates.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    return send_reply(reply, r);
  }

  static int property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    std::string_view p = property;
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    // An empty string array.
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
  }
};

namespace {

using H = DBusMenuExporter::Handlers;

// Every method can be called by any peer. The four properties are marked constant, so no change
// signals are emitted for them. The three signals are declared here, and announce emits two of
// them.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", H::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", H::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", H::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", H::property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD_WITH_ARGS("GetLayout", SD_BUS_ARGS("i", parentId, "i", recursionDepth, "as", propertyNames),
                            SD_BUS_RESULT("u", revision, "(ia{sv}av)", layout), H::get_layout,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("GetGroupProperties", SD_BUS_ARGS("ai", ids, "as", propertyNames),
                            SD_BUS_RESULT("a(ia{sv})", properties), H::get_group_properties,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("GetProperty", SD_BUS_ARGS("i", id, "s", name), SD_BUS_RESULT("v", value), H::get_property,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Event", SD_BUS_ARGS("i", id, "s", eventId, "v", data, "u", timestamp), SD_BUS_NO_RESULT,
                            H::event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("EventGroup", SD_BUS_ARGS("a(isvu)", events), SD_BUS_RESULT("ai", idErrors), H::event_group,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("AboutToShow", SD_BUS_ARGS("i", id), SD_BUS_RESULT("b", needUpdate), H::about_to_show,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("AboutToShowGroup", SD_BUS_ARGS("ai", ids),
                            SD_BUS_RESULT("ai", updatesNeeded, "ai", idErrors), H::about_to_show_group,
                            SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_ARGS("ItemsPropertiesUpdated", SD_BUS_ARGS("a(ia{sv})", updatedProps, "a(ias)", removedProps),
                            0),
    SD_BUS_SIGNAL_WITH_ARGS("LayoutUpdated", SD_BUS_ARGS("u", revision, "i", parent), 0),
    SD_BUS_SIGNAL_WITH_ARGS("ItemActivationRequested", SD_BUS_ARGS("i", id, "u", timestamp), 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// Unexporting first lets a second export_on replace an earlier one. On failure the object stays
// unexported, with bus_ null.
bool DBusMenuExporter::export_on(sd_bus* bus, const char* path) {
  unexport();
  if (sd_bus_add_object_vtable(bus, &slot_, path, kMenuInterface, kMenuVtable, this) < 0) return false;
  bus_ = bus;
  path_ = path;
  return true;
}

void DBusMenuExporter::unexport() {
  // sd_bus_slot_unref returns null, so slot_ is reset as well.
  slot_ = sd_bus_slot_unref(slot_);
  bus_ = nullptr;
  // No host of this connection shows the menu any more; a host of the next
  // one reads it whole.
  open_.clear();
  reshape();
}

Menu DBusMenuExporter::current_menu() const {
  std::lock_guard lock(menu_mu_);
  return menu_;
}

void DBusMenuExporter::set_menu(const Menu& menu) {
  {
    std::lock_guard lock(menu_mu_);
    menu_ = menu;
  }
  // rows_.lay is told whether nothing is shown (open_ empty). Anything it leaves waiting is laid
  // out later by reshape.
  announce(rows_.lay(menu_, open_.empty(), std::chrono::steady_clock::now()));
}

bool DBusMenuExporter::reshape() {
  // When nothing waits there is no layout, no signal and no revision change.
  if (!rows_.waiting()) return false;
  MenuRows::Changes changes = rows_.lay(menu_, true, std::chrono::steady_clock::now());
  const bool reshaped = !changes.layouts.empty();
  announce(changes);
  return reshaped;
}

void DBusMenuExporter::opened(int32_t number, bool open) {
  // Only numbers of the root and submenus come here, so the set stays as
  // small as the menu.
  if (open) {
    open_.insert(number);
    return;
  }
  open_.erase(number);
  // Submenus whose rows are gone are removed, so they cannot keep open_ non-empty and block
  // reshape indefinitely.
  std::erase_if(open_, [this](int32_t n) { return rows_.row(n) == nullptr; });  // submenus that went
  if (open_.empty()) reshape();
}

void DBusMenuExporter::announce(const MenuRows::Changes& changes) {
  // The revision rises even when the menu is not exported, so a later GetLayout reports a newer
  // revision.
  if (!changes.layouts.empty()) ++revision_;
  if (bus_ == nullptr) return;
  if (!changes.props.empty()) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus_, &m, path_, kMenuInterface, "ItemsPropertiesUpdated");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ia{sv})");
    for (const auto& [id, c] : changes.props) {
      // Items with no updated properties are left out of this array, and items with nothing
      // removed are left out of the next.
      if (r < 0 || c.updated.empty()) continue;
      r = sd_bus_message_open_container(m, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(m, "i", id);
      if (r >= 0) r = append_dict(m, c.updated, kAllProperties);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ias)");
    for (const auto& [id, c] : changes.props) {
      if (r < 0 || c.removed.empty()) continue;
      r = sd_bus_message_open_container(m, 'r', "ias");
      if (r >= 0) r = sd_bus_message_append(m, "i", id);
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
      for (const auto& name : c.removed)
        if (r >= 0) r = sd_bus_message_append(m, "s", name.c_str());
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    // If building the signal failed at any step, the signal is dropped and nothing is reported.
    if (r >= 0) (void)sd_bus_send(bus_, m, nullptr);
    sd_bus_message_unref(m);
  }
  // One LayoutUpdated is sent per changed parent, all carrying the same revision.
  for (int32_t parent : changes.layouts) {
    (void)sd_bus_emit_signal(bus_, path_, kMenuInterface, "LayoutUpdated", "ui", revision_, parent);
  }
}

}  // namespace corvane
