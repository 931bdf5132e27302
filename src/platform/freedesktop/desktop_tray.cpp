#include "platform/freedesktop/desktop_tray.h"

#include "base/diag.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

namespace corvane {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kItemTitle = "Corvane";

// Sends a built reply; the handler's own return value.
int send_reply(sd_bus_message* reply) {
  int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

bool wanted(char** names, const char* name) {
  if (names == nullptr || names[0] == nullptr) return true;
  for (char** n = names; *n; ++n)
    if (std::strcmp(*n, name) == 0) return true;
  return false;
}

int append_string_prop(sd_bus_message* m, char** names, const char* name, const std::string& value) {
  if (!wanted(names, name)) return 0;
  return sd_bus_message_append(m, "{sv}", name, "s", value.c_str());
}

int append_bool_prop(sd_bus_message* m, char** names, const char* name, bool value) {
  if (!wanted(names, name)) return 0;
  return sd_bus_message_append(m, "{sv}", name, "b", static_cast<int>(value));
}

// The property dictionary of an item; item null for the root.
int append_props(sd_bus_message* m, const MenuItem* item, char** names) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  if (item == nullptr) {
    r = append_string_prop(m, names, "children-display", "submenu");
  } else if (item->kind == MenuItem::Kind::separator) {
    r = append_string_prop(m, names, "type", "separator");
  } else {
    r = append_string_prop(m, names, "label", dbus_menu_label(item->text));
    if (r >= 0) r = append_bool_prop(m, names, "enabled", item->enabled);
    if (r >= 0 && item->kind == MenuItem::Kind::submenu) r = append_string_prop(m, names, "children-display", "submenu");
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

void free_strv(char** v) {
  if (!v) return;
  for (char** p = v; *p; ++p) free(*p);
  free(v);
}

int unknown_item(sd_bus_error* error, int32_t id) {
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

void append_empty_pixmaps(sd_bus_message* m) { sd_bus_message_append(m, "a(iiay)", 0); }

}  // namespace

std::string dbus_menu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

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

// The C entry points of the exported objects; userdata is the tray.
struct DesktopTray::Handlers {
  static DesktopTray& tray(void* userdata) { return *static_cast<DesktopTray*>(userdata); }

  static int item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                           void* userdata, sd_bus_error*) {
    DesktopTray& t = tray(userdata);
    std::string_view p = property;
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", "corvane");
    if (p == "Title") return sd_bus_message_append(reply, "s", kItemTitle);
    if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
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
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = sd_bus_message_append(reply, "a(iiay)", 0);
      if (r >= 0) r = sd_bus_message_append(reply, "ss", t.tooltip_.c_str(), "");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    return sd_bus_message_append(reply, "s", "");  // the icon names and the theme path
  }

  static int no_op(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  static int menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    std::string_view p = property;
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
  }

  // (ia{sv}av) for the item numbered n (0: the root), children down to depth
  // levels (-1: all).
  static int append_layout(DesktopTray& t, sd_bus_message* m, int32_t n, const MenuItem* item, int32_t depth,
                           char** names) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", n);
    if (r >= 0) r = append_props(m, item, names);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    const Menu* children = item == nullptr ? &t.menu_ : item->kind == MenuItem::Kind::submenu ? &item->items : nullptr;
    if (children && depth != 0) {
      const std::string parent_key = item == nullptr ? "" : item->id;
      for (size_t i = 0; r >= 0 && i < children->size(); ++i) {
        const MenuItem& child = (*children)[i];
        r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = append_layout(t, m, t.ids_.number(MenuIds::key(child, parent_key, i)), &child, depth - 1, names);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  static int get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    DesktopTray& t = tray(userdata);
    int32_t parent = 0, depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    char** names = nullptr;
    r = sd_bus_message_read_strv(m, &names);
    if (r < 0) return r;
    const MenuItem* item = parent == 0 ? nullptr : t.ids_.item(parent);
    if (parent != 0 && item == nullptr) {
      free_strv(names);
      return unknown_item(error, parent);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", t.revision_);
    if (r >= 0) r = append_layout(t, reply, parent, item, depth, names);
    free_strv(names);
    if (r < 0) {
      sd_bus_message_unref(reply);
      return r;
    }
    return send_reply(reply);
  }

  static int get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopTray& t = tray(userdata);
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0) return r;
    std::vector<int32_t> ids(size / sizeof(int32_t));
    if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(int32_t));
    char** names = nullptr;
    r = sd_bus_message_read_strv(m, &names);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (size_t i = 0; r >= 0 && i < ids.size(); ++i) {
      const MenuItem* item = t.ids_.item(ids[i]);
      if (ids[i] != 0 && item == nullptr) continue;  // unknown ids are left out
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", ids[i]);
      if (r >= 0) r = append_props(reply, item, names);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    free_strv(names);
    if (r < 0) {
      sd_bus_message_unref(reply);
      return r;
    }
    return send_reply(reply);
  }

  static int get_property(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    DesktopTray& t = tray(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    const MenuItem* item = t.ids_.item(id);
    if (id != 0 && item == nullptr) return unknown_item(error, id);
    std::string_view p = name;
    const bool labelled = item && item->kind != MenuItem::Kind::separator;
    const bool parent = item == nullptr || item->kind == MenuItem::Kind::submenu;
    if (labelled && p == "label") return sd_bus_reply_method_return(m, "v", "s", dbus_menu_label(item->text).c_str());
    if (labelled && p == "enabled") return sd_bus_reply_method_return(m, "v", "b", static_cast<int>(item->enabled));
    if (parent && p == "children-display") return sd_bus_reply_method_return(m, "v", "s", "submenu");
    if (!labelled && !parent && p == "type") return sd_bus_reply_method_return(m, "v", "s", "separator");
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
  }

  // A click on an enabled item of the current menu reaches the queue;
  // anything else (other events, disabled items, separators, submenus,
  // numbers of items that left) is dropped. False for an unknown number.
  static bool deliver(DesktopTray& t, int32_t id, const char* type) {
    const MenuItem* item = t.ids_.item(id);
    if (item == nullptr) return id == 0;
    if (std::strcmp(type, "clicked") == 0 && item->kind == MenuItem::Kind::item && item->enabled) {
      t.menu_events().push(item->id);
    }
    return true;
  }

  static int event(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int32_t id = 0;
    const char* type = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &type);
    if (r < 0) return r;
    deliver(tray(userdata), id, type);
    return sd_bus_reply_method_return(m, "");
  }

  static int event_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    std::vector<int32_t> unknown;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* type = nullptr;
      r = sd_bus_message_read(m, "is", &id, &type);
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
      if (!deliver(tray(userdata), id, type)) unknown.push_back(id);
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    if (r < 0) {
      sd_bus_message_unref(reply);
      return r;
    }
    return send_reply(reply);
  }

  static int about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
    int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "b", 0);  // the layout is always current
  }

  static int about_to_show_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopTray& t = tray(userdata);
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0) return r;
    std::vector<int32_t> ids(size / sizeof(int32_t)), unknown;
    if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(int32_t));
    for (int32_t id : ids)
      if (id != 0 && t.ids_.item(id) == nullptr) unknown.push_back(id);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "ai", 0);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    if (r < 0) {
      sd_bus_message_unref(reply);
      return r;
    }
    return send_reply(reply);
  }

  static int registered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    tray(userdata).on_registered(reply);
    return 0;
  }

  static int owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    tray(userdata).on_watcher_owner(new_owner);
    return 0;
  }
};

namespace {

using H = DesktopTray::Handlers;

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
    SD_BUS_METHOD("ContextMenu", "ii", "", H::no_op, 0),
    SD_BUS_METHOD("Activate", "ii", "", H::no_op, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", H::no_op, 0),
    SD_BUS_METHOD("Scroll", "is", "", H::no_op, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", H::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", H::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", H::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", H::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", H::get_layout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", H::get_group_properties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", H::get_property, 0),
    SD_BUS_METHOD("Event", "isvu", "", H::event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", H::event_group, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", H::about_to_show, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", H::about_to_show_group, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

DesktopTray::DesktopTray(SessionBus& bus, int in_fd, int out_fd) : bus_(bus), console_(in_fd, out_fd) {
  name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
}

DesktopTray::~DesktopTray() {
  bus_.set_on_lost(nullptr);
  drop_slots();
}

Result<std::string> DesktopTray::new_item_id() { return console_.new_item_id(); }

Menu DesktopTray::current_menu() const {
  std::lock_guard lock(menu_mu_);
  return menu_;
}

Status DesktopTray::create_tray(const TrayIcon& icon, std::string_view tooltip, const Menu& menu) {
  if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4) return Error("tray icon buffer has the wrong size");
  icon_ = icon;
  pixmap_ = argb32_pixmap(icon);
  pixmap_width_ = static_cast<int32_t>(icon.width);
  pixmap_height_ = static_cast<int32_t>(icon.height);
  tooltip_ = std::string(tooltip);
  {
    std::lock_guard lock(menu_mu_);
    menu_ = menu;
    ids_.update(menu_);
  }
  sd_bus* bus = bus_.get();
  if (bus == nullptr) {
    to_console(fmt::format("no session bus ({})", bus_.failure()));
    return ok_status();
  }
  bus_.set_on_lost([this] {
    drop_slots();
    to_console("lost the session bus");
  });
  if (!export_objects(bus)) {
    drop_slots();
    to_console("the session bus refused the tray item");
    return ok_status();
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has_owner = 0;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error, &reply, "s", kWatcherName);
  if (r >= 0) r = sd_bus_message_read(reply, "b", &has_owner);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (r < 0 || !has_owner) {
    to_console("no StatusNotifierWatcher on the session bus");
    return ok_status();
  }
  register_item();
  return ok_status();
}

bool DesktopTray::export_objects(sd_bus* bus) {
  if (sd_bus_add_object_vtable(bus, &item_slot_, kItemPath, kItemInterface, kItemVtable, this) < 0) return false;
  if (sd_bus_add_object_vtable(bus, &menu_slot_, kMenuPath, kMenuInterface, kMenuVtable, this) < 0) return false;
  // Only this name's changes, so other clients coming and going never wake
  // the loop.
  const std::string match = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='{}'",
      kWatcherName);
  if (sd_bus_add_match(bus, &watch_slot_, match.c_str(), H::owner_changed, this) < 0) return false;
  // Without the well-known name the watcher is given the unique one.
  if (sd_bus_request_name(bus, name_.c_str(), 0) < 0) {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0) return false;
    name_ = unique;
  }
  return true;
}

void DesktopTray::register_item() {
  sd_bus* bus = bus_.get();
  if (bus == nullptr) return;
  register_slot_ = sd_bus_slot_unref(register_slot_);  // an answer still owed is no longer wanted
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                         "RegisterStatusNotifierItem");
  if (r >= 0) r = sd_bus_message_append(m, "s", name_.c_str());
  if (r >= 0) {
    r = sd_bus_call_async(bus, &register_slot_, m, H::registered, this,
                          std::chrono::microseconds(kRegisterTimeout).count());
  }
  sd_bus_message_unref(m);
  if (r < 0) {
    to_console("the StatusNotifierWatcher could not be reached");
    return;
  }
  if (shown_ == Shown::nowhere) shown_ = Shown::registering;
}

void DesktopTray::on_registered(sd_bus_message* reply) {
  register_slot_ = sd_bus_slot_unref(register_slot_);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    to_console(fmt::format("the StatusNotifierWatcher did not take the item ({})",
                           e && e->message ? e->message : e && e->name ? e->name : "no reason given"));
    return;
  }
  if (shown_ == Shown::console) diag("tray: registered with the StatusNotifierWatcher — menu in the panel");
  shown_ = Shown::panel;
}

void DesktopTray::on_watcher_owner(const char* new_owner) {
  if (new_owner && *new_owner) {
    register_item();
    return;
  }
  register_slot_ = sd_bus_slot_unref(register_slot_);
  to_console("the StatusNotifierWatcher left the session bus");
}

void DesktopTray::to_console(std::string_view why) {
  if (shown_ == Shown::console) return;
  diagf("tray: {} — menu on the console", why);
  shown_ = Shown::console;
  Menu menu = current_menu();
  if (!console_started_) {
    console_started_ = true;
    (void)console_.create_tray(icon_, tooltip_, menu);  // the icon was checked already
  } else {
    console_.set_menu(menu);
  }
}

void DesktopTray::drop_slots() {
  register_slot_ = sd_bus_slot_unref(register_slot_);
  watch_slot_ = sd_bus_slot_unref(watch_slot_);
  menu_slot_ = sd_bus_slot_unref(menu_slot_);
  item_slot_ = sd_bus_slot_unref(item_slot_);
}

void DesktopTray::emit_layout_updated() {
  sd_bus* bus = bus_.get();
  if (bus == nullptr || menu_slot_ == nullptr) return;
  (void)sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
}

void DesktopTray::set_menu(const Menu& menu) {
  bool changed;
  {
    std::lock_guard lock(menu_mu_);
    changed = !(menu == menu_);
    menu_ = menu;
    ids_.update(menu_);
  }
  if (changed) {
    ++revision_;
    emit_layout_updated();
  }
  if (shown_ == Shown::console) console_.set_menu(menu);
}

void DesktopTray::run(const std::function<void(LoopControl&)>& on_wake) {
  LoopControl control;
  for (;;) {
    bus_.process();  // clicks that arrived are queued before the tick looks
    on_wake(control);
    if (control.exit_requested()) return;
    auto deadline = control.deadline();
    pollfd bus_entry{};
    bool on_bus = bus_.poll_entry(bus_entry, deadline);
    menu_events().wait_until(deadline, on_bus ? std::span<pollfd>(&bus_entry, 1) : std::span<pollfd>());
  }
}

}  // namespace corvane
