// What the tray exports over D-Bus, as its Introspect answers tell, matches
// the interface descriptions kept beside the code: every method with its
// arguments, every signal, every property with its type, access and
// annotations.
#include "fakes/temp_dir.h"
#include "platform/tray_fixture.h"

#include <gio/gio.h>

namespace corvane {
namespace {

std::string annotations_text(GDBusAnnotationInfo** annotations) {
  std::string out;
  for (auto** a = annotations; a && *a; ++a) out += fmt::format(" @{}={}", (*a)->key, (*a)->value);
  return out;
}

std::string args_text(GDBusArgInfo** args, const char* direction) {
  std::string out;
  for (auto** a = args; a && *a; ++a) out += fmt::format(" {} {}:{}", direction, (*a)->name, (*a)->signature);
  return out;
}

// One line per member, sorted, so that order in the text does not matter.
std::vector<std::string> members(const GDBusInterfaceInfo* iface) {
  std::vector<std::string> out;
  for (auto** m = iface->methods; m && *m; ++m) {
    out.push_back(fmt::format("method {}{}{}{}", (*m)->name, args_text((*m)->in_args, "in"),
                              args_text((*m)->out_args, "out"), annotations_text((*m)->annotations)));
  }
  for (auto** s = iface->signals; s && *s; ++s) {
    out.push_back(
        fmt::format("signal {}{}{}", (*s)->name, args_text((*s)->args, "arg"), annotations_text((*s)->annotations)));
  }
  for (auto** p = iface->properties; p && *p; ++p) {
    out.push_back(fmt::format("property {} {} {}{}", (*p)->name, (*p)->signature, static_cast<int>((*p)->flags),
                              annotations_text((*p)->annotations)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class TrayInterfacesTest : public testing::TrayFixture {};

TEST_F(TrayInterfacesTest, WhatIsExportedMatchesTheDescriptionsInTheRepository) {
  testing::FakeWatcher watcher(bus_.address());
  start(bus_.address());
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  const struct {
    const char* path;
    const char* interface;
  } objects[] = {{kItemPath, "org.kde.StatusNotifierItem"}, {"/MenuBar", "com.canonical.dbusmenu"}};
  for (const auto& o : objects) {
    const std::string file = std::string(CORVANE_SOURCE_DIR) + "/src/platform/freedesktop/" + o.interface + ".xml";
    GError* error = nullptr;
    GDBusNodeInfo* described = g_dbus_node_info_new_for_xml(testing::slurp(file).c_str(), &error);
    ASSERT_NE(described, nullptr) << file << ": " << (error ? error->message : "");
    ASSERT_NE(described->interfaces[0], nullptr);
    EXPECT_EQ(described->interfaces[1], nullptr) << file << " describes one interface";

    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(client_, item_service().c_str(), o.path, "org.freedesktop.DBus.Introspectable",
                                 "Introspect", nullptr, &reply, ""),
              0);
    const char* xml = nullptr;
    sd_bus_message_read(reply, "s", &xml);
    GDBusNodeInfo* exported = g_dbus_node_info_new_for_xml(xml, &error);
    sd_bus_message_unref(reply);
    ASSERT_NE(exported, nullptr) << (error ? error->message : "");
    const GDBusInterfaceInfo* live = g_dbus_node_info_lookup_interface(exported, o.interface);
    ASSERT_NE(live, nullptr) << o.interface;
    EXPECT_EQ(members(live), members(described->interfaces[0])) << o.interface;
    g_dbus_node_info_unref(exported);
    g_dbus_node_info_unref(described);
  }
}

}  // namespace
}  // namespace corvane
