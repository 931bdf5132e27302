#include "platform/freedesktop/dbus_menu_exporter.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <unordered_set>

namespace corvane {

namespace {

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The properties this menu has, as bits of a wanted-set.
constexpr std::array<std::string_view, 4> kPropertyNames = {"type", "label", "enabled", "children-display"};
using Wanted = uint32_t;
constexpr Wanted kAllProperties = (1u << kPropertyNames.size()) - 1;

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
  while (count < kMaxListedNames && (r = sd_bus_message_read_basic(m, 's', &name)) > 0) {
    wanted |= property_bit(name);
    ++count;
  }
  if (r < 0) return r;
  if (count == 0) wanted = kAllProperties;
  return 0;  // what follows the names is never read
}

// Reads an id list (ai): a view of at most kMaxListedIds of its ids.
int read_ids(sd_bus_message* m, std::span<const int32_t>& ids) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  ids = {static_cast<const int32_t*>(data), std::min(size / sizeof(int32_t), kMaxListedIds)};
  return 0;
}

int send_reply(sd_bus_message* reply, int r) {
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int unknown_item(sd_bus_error* error, int32_t id) {
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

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

DBusMenuExporter::~DBusMenuExporter() { unexport(); }

DBusMenuExporter::Shape DBusMenuExporter::shape_of(const Menu& menu) const {
  Shape shape;
  shape.props[0] = {{"children-display", std::string("submenu")}};
  struct Walk {
    const MenuIds& ids;
    Shape& shape;
    void items(const Menu& items, int32_t parent, const std::string& parent_key) {
      auto& children = shape.children[parent];
      for (size_t i = 0; i < items.size(); ++i) {
        const MenuItem& item = items[i];
        const std::string key = MenuIds::key(item, parent_key, i);
        const int32_t n = ids.number(key);
        children.push_back(n);
        shape.parent[n] = parent;
        Props& props = shape.props[n];
        if (item.kind == MenuItem::Kind::separator) {
          props["type"] = std::string("separator");
          continue;
        }
        props["label"] = dbus_menu_label(item.text);
        props["enabled"] = item.enabled;
        if (item.kind == MenuItem::Kind::submenu) {
          props["children-display"] = std::string("submenu");
          this->items(item.items, n, key);
        }
      }
    }
  };
  Walk{ids_, shape}.items(menu, 0, "");
  return shape;
}

namespace {

int append_value(sd_bus_message* m, const std::variant<std::string, bool>& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return sd_bus_message_append(m, "v", "s", s->c_str());
  return sd_bus_message_append(m, "v", "b", static_cast<int>(std::get<bool>(v)));
}

// A property dictionary a{sv}: the wanted ones of props.
template <class Props>
int append_dict(sd_bus_message* m, const Props& props, Wanted wanted) {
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

struct DBusMenuExporter::Handlers {
  static DBusMenuExporter& self(void* userdata) { return *static_cast<DBusMenuExporter*>(userdata); }

  // The property dictionary a{sv} of item n, the wanted properties only.
  static int append_props(const DBusMenuExporter& e, sd_bus_message* m, int32_t n, Wanted wanted) {
    auto it = e.shape_.props.find(n);
    return append_dict(m, it != e.shape_.props.end() ? it->second : Props{}, wanted);
  }

  // (ia{sv}av) for item n with its children down to depth levels (negative:
  // all); the menu is two levels deep, so the recursion is too.
  static int append_layout(const DBusMenuExporter& e, sd_bus_message* m, int32_t n, int32_t depth, Wanted wanted) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", n);
    if (r >= 0) r = append_props(e, m, n, wanted);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    auto children = e.shape_.children.find(n);
    if (depth != 0 && children != e.shape_.children.end()) {
      for (int32_t child : children->second) {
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

  static bool known(const DBusMenuExporter& e, int32_t n) { return e.shape_.props.contains(n); }

  static int get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const DBusMenuExporter& e = self(userdata);
    int32_t parent = 0, depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    if (depth < -1) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "invalid recursion depth %d", depth);
    if (!known(e, parent)) return unknown_item(error, parent);
    Wanted wanted = 0;
    if ((r = read_wanted(m, wanted)) < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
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
    if (ids.empty()) {
      for (const auto& [n, props] : e.shape_.props)
        if (n != 0) answer.push_back(n);
      std::sort(answer.begin(), answer.end());
    } else {
      std::unordered_set<int32_t> seen;
      for (int32_t id : ids) {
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
    auto it = e.shape_.props.find(id);
    if (it == e.shape_.props.end()) return unknown_item(error, id);
    auto prop = it->second.find(name);
    if (prop == it->second.end()) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no such property", id);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = append_value(reply, prop->second);
    return send_reply(reply, r);
  }

  // A click on an enabled item of the current menu reaches the queue;
  // anything else (other events, disabled items, separators, submenus,
  // numbers of items that left) is dropped. False for an unknown number.
  static bool deliver(DBusMenuExporter& e, int32_t id, const char* type) {
    if (!known(e, id)) return false;
    const MenuItem* item = e.ids_.item(id);
    if (item && std::strcmp(type, "clicked") == 0 && item->kind == MenuItem::Kind::item && item->enabled) {
      e.clicks_.push(item->id);
    }
    return true;
  }

  static int event(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int32_t id = 0;
    const char* type = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &type);
    if (r < 0) return r;
    deliver(self(userdata), id, type);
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
    for (size_t n = 0; n < kMaxListedIds && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0; ++n) {
      int32_t id = 0;
      const char* type = nullptr;
      r = sd_bus_message_read(m, "is", &id, &type);
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
      if (!deliver(e, id, type) && named.insert(id).second) unknown.push_back(id);
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    return send_reply(reply, r);
  }

  static int about_to_show(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    if (!known(self(userdata), id)) return unknown_item(error, id);
    return sd_bus_reply_method_return(m, "b", 0);  // the layout is always current
  }

  static int about_to_show_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const DBusMenuExporter& e = self(userdata);
    std::span<const int32_t> ids;
    int r = read_ids(m, ids);
    if (r < 0) return r;
    std::vector<int32_t> unknown;
    std::unordered_set<int32_t> named;
    for (int32_t id : ids)
      if (!known(e, id) && named.insert(id).second) unknown.push_back(id);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "ai", 0);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    return send_reply(reply, r);
  }

  static int property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    std::string_view p = property;
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 0);  // IconThemePath
  }
};

namespace {

using H = DBusMenuExporter::Handlers;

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

bool DBusMenuExporter::export_on(sd_bus* bus, const char* path) {
  unexport();
  if (sd_bus_add_object_vtable(bus, &slot_, path, kMenuInterface, kMenuVtable, this) < 0) return false;
  bus_ = bus;
  path_ = path;
  return true;
}

void DBusMenuExporter::unexport() {
  slot_ = sd_bus_slot_unref(slot_);
  bus_ = nullptr;
}

Menu DBusMenuExporter::current_menu() const {
  std::lock_guard lock(menu_mu_);
  return menu_;
}

void DBusMenuExporter::set_menu(const Menu& menu) {
  {
    std::lock_guard lock(menu_mu_);
    menu_ = menu;
    ids_.update(menu_);
  }
  Shape next = shape_of(menu_);
  std::swap(shape_, next);
  announce(next, shape_);
}

void DBusMenuExporter::announce(const Shape& before, const Shape& after) {
  // Parents whose children changed; one whose ancestor is among them is
  // covered by the ancestor's signal.
  std::vector<int32_t> layouts;
  for (const auto& [parent, children] : after.children) {
    auto old = before.children.find(parent);
    if (old == before.children.end() || old->second == children) continue;
    layouts.push_back(parent);
  }
  const std::unordered_set<int32_t> changed(layouts.begin(), layouts.end());
  std::erase_if(layouts, [&](int32_t n) {
    for (auto it = after.parent.find(n); it != after.parent.end(); it = after.parent.find(it->second))
      if (changed.contains(it->second)) return true;
    return false;
  });
  std::sort(layouts.begin(), layouts.end());
  if (!layouts.empty()) ++revision_;
  if (bus_ == nullptr) return;

  // Items that stand in both menus and whose properties changed.
  struct Change {
    int32_t id;
    Props updated;
    std::vector<std::string> removed;
  };
  std::vector<Change> changes;
  for (const auto& [n, props] : after.props) {
    auto old = before.props.find(n);
    if (old == before.props.end() || old->second == props) continue;
    Change c{n, {}, {}};
    for (const auto& [name, value] : props) {
      auto o = old->second.find(name);
      if (o == old->second.end() || o->second != value) c.updated.emplace(name, value);
    }
    for (const auto& [name, value] : old->second)
      if (!props.contains(name)) c.removed.push_back(name);
    changes.push_back(std::move(c));
  }
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.id < b.id; });

  if (!changes.empty()) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus_, &m, path_, kMenuInterface, "ItemsPropertiesUpdated");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ia{sv})");
    for (const auto& c : changes) {
      if (r < 0 || c.updated.empty()) continue;
      r = sd_bus_message_open_container(m, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(m, "i", c.id);
      if (r >= 0) r = append_dict(m, c.updated, kAllProperties);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ias)");
    for (const auto& c : changes) {
      if (r < 0 || c.removed.empty()) continue;
      r = sd_bus_message_open_container(m, 'r', "ias");
      if (r >= 0) r = sd_bus_message_append(m, "i", c.id);
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
      for (const auto& name : c.removed)
        if (r >= 0) r = sd_bus_message_append(m, "s", name.c_str());
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) (void)sd_bus_send(bus_, m, nullptr);
    sd_bus_message_unref(m);
  }
  for (int32_t parent : layouts) {
    (void)sd_bus_emit_signal(bus_, path_, kMenuInterface, "LayoutUpdated", "ui", revision_, parent);
  }
}

}  // namespace corvane
