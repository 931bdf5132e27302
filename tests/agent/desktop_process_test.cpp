// The built agent on a desktop's session bus, played by the test on a
// private bus: its tray item and menu in the panel, clicks from the panel,
// the notification, and the user folders.
#include "agent/agent_process.h"
#include "agent/receipt_check.h"
#include "agent/signing_key.h"
#include "agent/temp_home.h"
#include "agent/tray_icon.h"
#include "platform/bus_peers.h"
#include "platform/freedesktop/desktop_tray.h"
#include "receipts/identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::spit;

const std::string kAgent = CORVANE_AGENT_EXE;
const std::string kScripted = CORVANE_SCRIPTED_AGENT_EXE;

SigningKey test_key() { return testing::process_test_key(); }

class DesktopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::prepare_agent_home(home); }
  ~DesktopProcessTest() override { sd_bus_flush_close_unref(client); }

  std::vector<std::string> bus_env() { return {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}; }
  std::string service(const AgentProcess& agent) {
    return fmt::format("org.kde.StatusNotifierItem-{}-1", agent.pid());
  }
  // The menu as the panel shows it, once it holds `needle`.
  std::string menu_text(const AgentProcess& agent, std::string_view needle = "") {
    for (int i = 0; i < 500; ++i) {
      if (auto layout = testing::get_layout(client, service(agent))) {
        std::string text;
        testing::render_layout(layout->second, 0, text);
        if (text.find(needle) != std::string::npos) return text;
      }
      std::this_thread::sleep_for(20ms);
    }
    return "<no menu>";
  }
  int32_t number_of(const AgentProcess& agent, const std::string& label) {
    auto layout = testing::get_layout(client, service(agent));
    if (!layout) return -1;
    const testing::LayoutItem* item = testing::find_label(layout->second, label);
    return item ? item->id : -1;
  }
  // Clicks until the agent ends: a rebuild between the read and the click
  // makes the number stale, and the click is then dropped.
  std::optional<int> quit(AgentProcess& agent) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      testing::click(client, service(agent), number_of(agent, "Quit Corvane"));
      if (auto status = agent.wait_exit(1s)) return status;
    }
    return std::nullopt;
  }

  testing::TempHome home;
  testing::PrivateBus bus;
  sd_bus* client = testing::connect_bus(bus.address());
};

TEST_F(DesktopProcessTest, RegistersWithTheIconAndMenuAndQuitsFromThePanel) {
  testing::FakeWatcher watcher(bus.address());
  AgentProcess agent(kAgent, home.path(), "UTC", bus_env());
  ASSERT_TRUE(watcher.wait_registrations(1)) << agent.err();
  EXPECT_EQ(watcher.registrations()[0].service, service(agent));

  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_get_property(client, service(agent).c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                "IconPixmap", nullptr, &reply, "a(iiay)"),
            0);
  int32_t w = 0, h = 0;
  const void* bytes = nullptr;
  size_t size = 0;
  sd_bus_message_enter_container(reply, 'a', "(iiay)");
  sd_bus_message_enter_container(reply, 'r', "iiay");
  sd_bus_message_read(reply, "ii", &w, &h);
  sd_bus_message_read_array(reply, 'y', &bytes, &size);
  EXPECT_EQ(w, 36);
  EXPECT_EQ(h, 36);
  const auto* b = static_cast<const uint8_t*>(bytes);
  EXPECT_EQ(std::vector<uint8_t>(b, b + size), argb32_pixmap(tray_icon_image()));
  sd_bus_message_unref(reply);
  char* tip = nullptr;
  ASSERT_GE(sd_bus_get_property_string(client, service(agent).c_str(), "/StatusNotifierItem",
                                       "org.kde.StatusNotifierItem", "Title", nullptr, &tip),
            0);
  EXPECT_STREQ(tip, "Corvane");
  free(tip);

  EXPECT_EQ(menu_text(agent),
            "No account — enroll to start issuing receipts (disabled)\n"
            "Corvane — 0 event(s) today (disabled)\n"
            "⚠ Paste capture off (no X11 session) — receipts disabled. Fix…\n"
            "----\n"
            "Issue receipt for…\n"
            "  Enroll first — see “Enroll identity…” below (disabled)\n"
            "Open verify page\n"
            "Reveal Corvane data folder\n"
            "----\n"
            "Enroll identity…\n"
            "Start Corvane at login\n"
            "----\n"
            "Quit Corvane\n");
  // A disabled item does nothing; the agent goes on.
  testing::click(client, service(agent), number_of(agent, "Corvane — 0 event(s) today"));
  EXPECT_FALSE(agent.wait_exit(500ms));
  EXPECT_EQ(agent.out(), "") << "nothing on the console while the panel shows the menu";
  EXPECT_EQ(agent.err().find("tray:"), std::string::npos) << agent.err();
  EXPECT_EQ(quit(agent), std::optional<int>(0));
}

TEST_F(DesktopProcessTest, WholeDayFromThePanelIssuesAReceipt) {
  IdentityCertificate cert = testing::live_certificate(public_key_b64(test_key()));
  spit(home.data_dir() / "identity.json", identity_certificate_to_json_pretty(cert));

  testing::FakeWatcher watcher(bus.address());
  AgentProcess agent(kScripted, home.path(), "UTC", bus_env());
  agent.send("grant-accessibility");
  agent.send("start");
  ASSERT_TRUE(watcher.wait_registrations(1)) << agent.err();
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  spit(home.path() / "Documents/Brief.docx", "the brief");
  ASSERT_TRUE(agent.wait_stderr("file_save ext=.docx"));
  std::this_thread::sleep_for(300ms);  // a second notice of the same save may follow
  const std::string menu = menu_text(agent, "  Brief.docx\n");
  const size_t at = menu.find("  Whole day (");
  ASSERT_NE(at, std::string::npos) << menu;
  const std::string whole_day = menu.substr(at + 2, menu.find('\n', at) - at - 2);
  EXPECT_NE(menu.find("Issue receipt for…\n  Brief.docx\n  ----\n  " + whole_day + "\n"), std::string::npos) << menu;
  ASSERT_GE(testing::click(client, service(agent), number_of(agent, whole_day)), 0);
  ASSERT_TRUE(agent.wait_stderr("[corvane-agent] receipt issued: log_seq=0")) << agent.err();
  EXPECT_EQ(quit(agent), std::optional<int>(0));
}

TEST_F(DesktopProcessTest, NotificationReachesTheDesktopServiceOnce) {
  testing::FakeNotifications notifications(bus.address());
  AgentProcess agent(kAgent, home.path(), "UTC", bus_env());
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  EXPECT_NE(agent.err().find("tray: no StatusNotifierWatcher on the session bus — menu on the console\n"),
            std::string::npos);
  spit(home.path() / "Documents/a.txt", "a");
  ASSERT_TRUE(agent.wait_stderr("warned: work observed while paste capture is off"));
  spit(home.path() / "Documents/b.txt", "b");
  ASSERT_TRUE(agent.wait_stderr("path=" + (home.path() / "Documents/b.txt").string()));
  ASSERT_TRUE(notifications.wait_notes(1));
  std::this_thread::sleep_for(300ms);
  const auto notes = notifications.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Corvane isn't fully tracking");
  EXPECT_EQ(notes[0].second,
            "Paste capture is off (no X11 session), so pastes aren't being bound to your documents. To turn it on, start "
            "Corvane from an X11 desktop session.");
  // A watcher that comes later gets the item.
  testing::FakeWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.wait_registrations(1)) << agent.err();
  EXPECT_TRUE(agent.wait_stderr("tray: registered with the StatusNotifierWatcher — menu in the panel\n"));
  EXPECT_EQ(quit(agent), std::optional<int>(0));
}

TEST_F(DesktopProcessTest, UserDirsFoldersAreTheWatchedOnes) {
  fs::create_directories(home.path() / "Dokumente");
  fs::create_directories(home.path() / "Mein Schreibtisch");
  spit(home.path() / ".config/user-dirs.dirs",
       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DESKTOP_DIR=\"" + (home.path() / "Mein Schreibtisch").string() + "\"\n");
  AgentProcess agent(kAgent, home.path(), "UTC");
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  EXPECT_NE(agent.err().find("[corvane-agent] watching " + (home.path() / "Dokumente").string() + "\n[corvane-agent] watching " +
                             (home.path() / "Mein Schreibtisch").string() + "\n"),
            std::string::npos)
      << agent.err();
  spit(home.path() / "Dokumente/Brief.docx", "x");
  EXPECT_TRUE(agent.wait_stderr("path=" + (home.path() / "Dokumente/Brief.docx").string()));
}

}  // namespace
}  // namespace corvane
