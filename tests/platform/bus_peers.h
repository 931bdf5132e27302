// The other ends of the agent's session-bus traffic, played by the tests
// over sd-bus: a StatusNotifierWatcher, a notification service, and a
// reader of D-Bus menus.
#pragma once

#include "platform/private_bus.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// A service that owns `name` and serves one object on a thread of its own;
// subclasses fill the vtable. Signals it subscribes to land in on_signal.
class BusPeer {
 public:
  BusPeer(const std::string& address, std::string name) : name_(std::move(name)), bus_(connect_bus(address)) {}
  virtual ~BusPeer() { stop(); }

  void start(const char* path, const char* interface, const sd_bus_vtable* vtable) {
    if (sd_bus_add_object_vtable(bus_, nullptr, path, interface, vtable, this) < 0) std::abort();
    if (sd_bus_request_name(bus_, name_.c_str(), 0) < 0) std::abort();
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
  }
  // Gives up the name and the connection.
  void stop() {
    if (!thread_.joinable()) {
      if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
      return;
    }
    stopping_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    bus_ = sd_bus_flush_close_unref(bus_);
  }

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  // Replies held back, sent at the time given (on the serving thread).
  std::vector<std::pair<std::chrono::steady_clock::time_point, sd_bus_message*>> held_;

 private:
  void serve() {
    while (!stopping_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      {
        std::lock_guard lock(mu_);
        for (auto it = held_.begin(); it != held_.end();) {
          if (it->first <= std::chrono::steady_clock::now()) {
            sd_bus_send(bus_, it->second, nullptr);
            sd_bus_message_unref(it->second);
            it = held_.erase(it);
          } else {
            next = std::min(next, it->first);
            ++it;
          }
        }
      }
      sd_bus_flush(bus_);
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_, POLLIN, 0}};
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
      ::poll(fds, 2, static_cast<int>(std::max<long>(ms, 0)));
    }
  }

  std::string name_;
  sd_bus* bus_;
  std::thread thread_;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
};

// org.kde.StatusNotifierWatcher: records each registration (the sender and
// the service it names); answers at once, late, or with an error (the
// refusal's text); serves ProtocolVersion unless it is none.
struct WatcherOptions {
  std::chrono::milliseconds delay{};
  bool refuse = false;
  std::string refusal = "full up";
  std::optional<int32_t> protocol_version = 0;
};

class FakeWatcher : public BusPeer {
 public:
  struct Registration {
    std::string sender, service;
  };
  explicit FakeWatcher(const std::string& address, std::chrono::milliseconds delay = {}, bool refuse = false)
      : FakeWatcher(address, WatcherOptions{delay, refuse, "full up", 0}) {}
  FakeWatcher(const std::string& address, WatcherOptions options)
      : BusPeer(address, "org.kde.StatusNotifierWatcher"), options_(std::move(options)) {
    static const sd_bus_vtable with_version[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("ProtocolVersion", "i", on_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable without_version[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    start("/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
          options_.protocol_version ? with_version : without_version);
  }
  std::vector<Registration> registrations() {
    std::lock_guard lock(mu_);
    return registrations_;
  }
  bool wait_registrations(size_t n) {
    return wait_for([&] { return registrations_.size() >= n; });
  }

 private:
  static int on_register(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeWatcher*>(userdata);
    const char* service = nullptr;
    if (sd_bus_message_read(m, "s", &service) < 0) return -EINVAL;
    {
      std::lock_guard lock(self->mu_);
      self->registrations_.push_back({sd_bus_message_get_sender(m), service});
      self->cv_.notify_all();
    }
    if (self->options_.refuse) {
      return sd_bus_error_set(error, "org.kde.StatusNotifierWatcher.Error.Refused", self->options_.refusal.c_str());
    }
    if (self->options_.delay.count() == 0) return sd_bus_reply_method_return(m, "");
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    std::lock_guard lock(self->mu_);
    self->held_.emplace_back(std::chrono::steady_clock::now() + self->options_.delay, reply);
    return 1;
  }
  static int on_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    return sd_bus_message_append(reply, "i", *static_cast<FakeWatcher*>(userdata)->options_.protocol_version);
  }

  WatcherOptions options_;
  std::vector<Registration> registrations_;
};

// org.freedesktop.Notifications: records each Notify's summary, body, icon
// name and the size of the image data among its hints (0 x 0 for none).
class FakeNotifications : public BusPeer {
 public:
  struct Note {
    std::string summary, body, icon;
    int32_t image_width = 0, image_height = 0;
  };
  explicit FakeNotifications(const std::string& address) : BusPeer(address, "org.freedesktop.Notifications") {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    start("/org/freedesktop/Notifications", "org.freedesktop.Notifications", vtable);
  }
  std::vector<std::pair<std::string, std::string>> notes() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : notes_) out.emplace_back(n.summary, n.body);
    return out;
  }
  std::vector<Note> full_notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  bool wait_notes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_for([&] { return notes_.size() >= n; }, timeout);
  }

 private:
  static int on_notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotifications*>(userdata);
    const char *app, *icon, *summary, *body;
    uint32_t replaces;
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    Note note{summary, body, icon, 0, 0};
    sd_bus_message_skip(m, "as");
    if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        if (std::strcmp(key, "image-data") == 0 && sd_bus_message_enter_container(m, 'v', "(iiibiiay)") > 0) {
          sd_bus_message_enter_container(m, 'r', "iiibiiay");
          sd_bus_message_read(m, "ii", &note.image_width, &note.image_height);
          sd_bus_message_skip(m, "ibiiay");
          sd_bus_message_exit_container(m);
          sd_bus_message_exit_container(m);
        } else {
          sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
      }
    }
    std::lock_guard lock(self->mu_);
    self->notes_.push_back(std::move(note));
    self->cv_.notify_all();
    return sd_bus_reply_method_return(m, "u", 1u);
  }
  std::vector<Note> notes_;
};

// One item of a D-Bus menu layout as a host reads it.
struct LayoutItem {
  int32_t id = 0;
  std::map<std::string, std::string> props;  // booleans as "true"/"false"
  std::vector<LayoutItem> children;
};

inline int read_layout_item(sd_bus_message* m, LayoutItem& out) {
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r <= 0) return r;
  sd_bus_message_read(m, "i", &out.id);
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    char type;
    const char* contents = nullptr;
    sd_bus_message_peek_type(m, &type, &contents);
    sd_bus_message_enter_container(m, 'v', contents);
    if (std::strcmp(contents, "s") == 0) {
      const char* s = nullptr;
      sd_bus_message_read(m, "s", &s);
      out.props[key] = s;
    } else if (std::strcmp(contents, "b") == 0) {
      int b = 0;
      sd_bus_message_read(m, "b", &b);
      out.props[key] = b ? "true" : "false";
    } else {
      sd_bus_message_skip(m, contents);
      out.props[key] = std::string("<") + contents + ">";
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  sd_bus_message_enter_container(m, 'a', "v");
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    out.children.emplace_back();
    read_layout_item(m, out.children.back());
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  sd_bus_message_exit_container(m);
  return 1;
}

// A layout as lines: "label", "label (disabled)", "----" for separators,
// children indented by two blanks.
inline void render_layout(const LayoutItem& item, int depth, std::string& out) {
  for (const auto& c : item.children) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
    auto type = c.props.find("type");
    if (type != c.props.end() && type->second == "separator") {
      out += "----\n";
      continue;
    }
    out += c.props.count("label") ? c.props.at("label") : "?";
    if (c.props.count("enabled") && c.props.at("enabled") == "false") out += " (disabled)";
    out += '\n';
    render_layout(c, depth + 1, out);
  }
}

// GetLayout(0, -1, []) of the menu at service/path: (revision, root).
inline std::optional<std::pair<uint32_t, LayoutItem>> get_layout(sd_bus* bus, const std::string& service,
                                                                 const char* path = "/MenuBar", int32_t parent = 0) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, service.c_str(), path, "com.canonical.dbusmenu", "GetLayout", &error, &reply, "iias",
                             parent, -1, 0);
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  uint32_t revision = 0;
  LayoutItem root;
  sd_bus_message_read(reply, "u", &revision);
  read_layout_item(reply, root);
  sd_bus_message_unref(reply);
  return std::make_pair(revision, root);
}

// The first item whose label is `label`, depth first.
inline const LayoutItem* find_label(const LayoutItem& item, const std::string& label) {
  for (const auto& c : item.children) {
    if (c.props.count("label") && c.props.at("label") == label) return &c;
    if (const LayoutItem* found = find_label(c, label)) return found;
  }
  return nullptr;
}

// Event(id, "clicked", int32 0, 0); the call's result.
inline int click(sd_bus* bus, const std::string& service, int32_t id, const char* type = "clicked") {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &error, nullptr,
                             "isvu", id, type, "i", 0, 0u);
  sd_bus_error_free(&error);
  return r;
}

// A string property of an object at service; "<error>" when it cannot be read.
inline std::string string_property(sd_bus* bus, const std::string& service, const char* path, const char* iface,
                                   const char* name) {
  char* value = nullptr;
  if (sd_bus_get_property_string(bus, service.c_str(), path, iface, name, nullptr, &value) < 0) return "<error>";
  std::string out = value;
  free(value);
  return out;
}

}  // namespace corvane::testing
