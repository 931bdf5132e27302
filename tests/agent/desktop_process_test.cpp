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

const std::string kPanelLine = "[corvane-agent] tray: registered with the StatusNotifierWatcher — menu in the panel\n";
const std::string kNoWatcherLine =
    "[corvane-agent] tray: no StatusNotifierWatcher on the session bus (no panel shows tray items; on GNOME an "
    "AppIndicator extension does) — menu on the console\n";

// Each test gets a fresh agent home, its own private bus and one client connection on that bus
// that plays the panel. `client` is initialised from `bus.address()`, so `bus` must stay declared
// before it. The destructor flushes and drops that connection.
class DesktopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::prepare_agent_home(home); }
  ~DesktopProcessTest() override { sd_bus_flush_close_unref(client); }

  // The agent reaches the private bus only through this variable, so every agent meant to meet the
  // fake watcher or notifications is started with it.
  std::vector<std::string> bus_env() { return {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}; }
  // The item's bus name is built from the agent's pid with the suffix -1; for example, pid 4242
  // gives "org.kde.StatusNotifierItem-4242-1".
  std::string service(const AgentProcess& agent) { return fmt::format("org.kde.StatusNotifierItem-{}-1", agent.pid()); }
  // The menu as the panel shows it, once it holds `needle`.
  std::string menu_text(const AgentProcess& agent, std::string_view needle = "") {
    // Polls up to 500 times at 20 ms, about 10 s in all. The empty default needle matches any
    // layout, so the first layout that reads is returned. On timeout the "<no menu>" text makes an
    // EXPECT_EQ fail with readable output instead of hanging.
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
  // Reads a fresh layout on every call and returns the dbusmenu id of the item with that label, or
  // -1 when there is no layout or no such label.
  int32_t number_of(const AgentProcess& agent, const std::string& label) {
    auto layout = testing::get_layout(client, service(agent));
    if (!layout) return -1;
    const testing::LayoutItem* item = testing::find_label(layout->second, label);
    return item ? item->id : -1;
  }
  // Clicks until the agent ends: a rebuild between the read and the click
  // makes the number stale, and the click is then dropped.
  std::optional<int> quit(AgentProcess& agent) {
    // Each round re-reads the id before clicking and waits 1 s for the exit, so the helper gives
    // up with nullopt after about 10 s.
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
  // The watcher is on the bus before the agent starts, so the agent should register at start-up
  // rather than later.
  testing::FakeWatcher watcher(bus.address());
  AgentProcess agent(kAgent, home.path(), "UTC", bus_env());
  ASSERT_TRUE(watcher.wait_registrations(1)) << agent.err();
  // The registration carries the item's object path, not its bus name.
  EXPECT_EQ(watcher.registrations()[0].service, kItemPath);
  EXPECT_TRUE(agent.wait_stderr(kPanelLine)) << "start-up says where the menu is\n" << agent.err();

  sd_bus_message* reply = nullptr;
  // IconPixmap is an array of (width, height, bytes) entries. Only the first entry is read, and
  // its bytes must equal the agent's own tray image converted to ARGB32.
  ASSERT_GE(sd_bus_get_property(client, service(agent).c_str(), kItemPath, "org.kde.StatusNotifierItem", "IconPixmap",
                                nullptr, &reply, "a(iiay)"),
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
  ASSERT_GE(sd_bus_get_property_string(client, service(agent).c_str(), kItemPath, "org.kde.StatusNotifierItem", "Title",
                                       nullptr, &tip),
            0);
  EXPECT_STREQ(tip, "Corvane");
  free(tip);

  // The layout renders children with a two-space indent, separators as "----" and disabled items
  // with "(disabled)". A fresh home with no account and no X11 session leaves only the verify,
  // reveal, enroll, login and quit items clickable.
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
  // The wait must time out (false), which shows the click on a disabled item did not end the
  // agent.
  EXPECT_FALSE(agent.wait_exit(500ms));
  EXPECT_EQ(agent.out(), "") << "nothing on the console while the panel shows the menu";
  // The console fallback line must not appear while a watcher holds the item.
  EXPECT_EQ(agent.err().find("menu on the console"), std::string::npos) << agent.err();
  EXPECT_EQ(quit(agent), std::optional<int>(0));
}

TEST_F(DesktopProcessTest, WholeDayFromThePanelIssuesAReceipt) {
  // A live certificate for the test key is placed in the data folder, so the agent starts enrolled
  // and can issue receipts.
  IdentityCertificate cert = testing::live_certificate(public_key_b64(test_key()));
  spit(home.data_dir() / "identity.json", identity_certificate_to_json_pretty(cert));

  testing::FakeWatcher watcher(bus.address());
  AgentProcess agent(kScripted, home.path(), "UTC", bus_env());
  // Both commands are sent before the start-up waits below, so this run begins with paste capture
  // granted.
  agent.send("grant-paste-capture");
  agent.send("start");
  ASSERT_TRUE(watcher.wait_registrations(1)) << agent.err();
  // The tests treat "enroll service:" on stderr as the end of the agent's start-up.
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  spit(home.path() / "Documents/Brief.docx", "the brief");
  ASSERT_TRUE(agent.wait_stderr("file_save ext=.docx"));
  std::this_thread::sleep_for(300ms);  // a second notice of the same save may follow
  // Waits until the saved file is listed as a child entry of the menu.
  const std::string menu = menu_text(agent, "  Brief.docx\n");
  const size_t at = menu.find("  Whole day (");
  ASSERT_NE(at, std::string::npos) << menu;
  // Cuts the whole-day label out of its line without the two-space indent. Starting at `at`, the
  // text from at+2 up to the next newline is kept, so "  Whole day (…)\n" yields "Whole day (…)".
  const std::string whole_day = menu.substr(at + 2, menu.find('\n', at) - at - 2);
  // Checks order and nesting: the file, a separator, then the whole-day entry, all indented under
  // "Issue receipt for…".
  EXPECT_NE(menu.find("Issue receipt for…\n  Brief.docx\n  ----\n  " + whole_day + "\n"), std::string::npos) << menu;
  // A click returning a negative value would mean the call itself failed.
  ASSERT_GE(testing::click(client, service(agent), number_of(agent, whole_day)), 0);
  // The first receipt issued from this fresh home has log sequence 0.
  ASSERT_TRUE(agent.wait_stderr("[corvane-agent] receipt issued: log_seq=0")) << agent.err();
  EXPECT_EQ(quit(agent), std::optional<int>(0));
}

// Started from the desktop (no terminal) on a desktop without a tray host:
// the menu goes to the console, the once-per-run notice comes once with the
// icon's pixels (a build tree, not an installed copy), and a few seconds
// later a notification says that no tray host shows the menu. A watcher
// that comes later gets the item.
TEST_F(DesktopProcessTest, NotificationsReachTheDesktopServiceWithTheIcon) {
  // Only the notifications service is on the bus, with no watcher, so the agent starts with its
  // menu on the console.
  testing::FakeNotifications notifications(bus.address());
  AgentProcess agent(kAgent, home.path(), "UTC", bus_env());
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  EXPECT_NE(agent.err().find(kNoWatcherLine), std::string::npos) << agent.err();
  spit(home.path() / "Documents/a.txt", "a");
  // The first save in the watched folder brings the warning that paste capture is off. The second
  // save below checks that saves are still recorded after it.
  ASSERT_TRUE(agent.wait_stderr("warned: work observed while paste capture is off"));
  spit(home.path() / "Documents/b.txt", "b");
  ASSERT_TRUE(agent.wait_stderr("path=" + (home.path() / "Documents/b.txt").string()));
  // The no-tray-host notice comes a few seconds after start, hence the long 15 s limit.
  ASSERT_TRUE(notifications.wait_notes(2, 15s)) << "the paste-capture notice and the missing tray host";
  // The pause gives any third notification time to arrive, so the exact size check below would
  // catch it.
  std::this_thread::sleep_for(300ms);
  const auto notes = notifications.full_notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].summary, "Corvane isn't fully tracking");
  EXPECT_EQ(
      notes[0].body,
      "Paste capture is off (no X11 session), so pastes aren't being bound to your documents. To turn it on, start "
      "Corvane from an X11 desktop session.");
  EXPECT_EQ(notes[1].summary, "Corvane is running");
  for (const auto& note : notes) {
    // A build-tree agent sends pixels rather than a theme name, so the icon name is empty and the
    // image is 36×36.
    EXPECT_EQ(note.icon, "") << note.summary;
    EXPECT_EQ(std::make_pair(note.image_width, note.image_height), std::make_pair(36, 36)) << note.summary;
  }
  // A watcher that appears only now must still receive the item, and the agent then announces the
  // panel line.
  testing::FakeWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.wait_registrations(1)) << agent.err();
  EXPECT_TRUE(agent.wait_stderr(kPanelLine));
  EXPECT_EQ(quit(agent), std::optional<int>(0));
}

// A copy run from PREFIX/bin with its icon in PREFIX/share/icons names the
// theme icon on the item and in its notification.
TEST_F(DesktopProcessTest, AnInstalledCopyNamesItsThemeIcon) {
  // Builds the installed layout PREFIX/bin plus PREFIX/share/icons/hicolor/36x36/apps. The agent
  // copy run from PREFIX/bin finds the icon there.
  const fs::path prefix = home.path() / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/icons/hicolor/36x36/apps");
  fs::copy_file(kAgent, prefix / "bin/corvane-agent");
  // Only the icon file's presence at this path is needed; its content is not an image.
  spit(prefix / "share/icons/hicolor/36x36/apps/ai.quendrel.corvane.png", "an icon");
  testing::FakeWatcher watcher(bus.address());
  testing::FakeNotifications notifications(bus.address());
  AgentProcess agent((prefix / "bin/corvane-agent").string(), home.path(), "UTC", bus_env());
  ASSERT_TRUE(watcher.wait_registrations(1)) << agent.err();
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  const struct {
    const char* property;
    std::string value;
  } properties[] = {{"IconName", "ai.quendrel.corvane"}, {"IconThemePath", (prefix / "share/icons").string()}};
  for (const auto& p : properties) {
    EXPECT_EQ(testing::string_property(client, service(agent), kItemPath, "org.kde.StatusNotifierItem", p.property),
              p.value);
  }
  spit(home.path() / "Documents/a.txt", "a");
  ASSERT_TRUE(notifications.wait_notes(1)) << agent.err();
  const auto note = notifications.full_notes()[0];
  EXPECT_EQ(note.icon, "ai.quendrel.corvane");
  // A zero image width means no pixmap went with the notification.
  EXPECT_EQ(note.image_width, 0) << "the name, not the pixels";
  EXPECT_EQ(quit(agent), std::optional<int>(0));
}

// Another client of the session bus: huge and odd arguments, floods of
// clicks. The agent stays on the bus with its menu, opens a page at most
// once a second, and takes a flood of clicks on one item as one.
TEST_F(DesktopProcessTest, AnotherBusClientCannotStallFloodOrUnseatTheAgent) {
  // An xdg-open script placed first on PATH appends each URL it is given to `opened`, so page
  // opens can be counted as lines.
  const fs::path bin = home.path() / "bin", opened = home.path() / "opened";
  fs::create_directories(bin);
  spit(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  // owner_all includes the execute bit the shell needs to run the script.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  testing::FakeWatcher watcher(bus.address());
  auto env = bus_env();
  env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
  AgentProcess agent(kAgent, home.path(), "UTC", env);
  ASSERT_TRUE(agent.wait_stderr(kPanelLine)) << agent.err();
  const int32_t verify = number_of(agent, "Open verify page");
  ASSERT_GT(verify, 0);
  // Sends one raw dbusmenu call to /MenuBar with a 30 s timeout (30'000'000 µs). It returns
  // sd_bus_call's result, negative on failure, and discards the error text.
  auto call = [&](const char* method, const std::function<void(sd_bus_message*)>& fill) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(client, &m, service(agent).c_str(), "/MenuBar", "com.canonical.dbusmenu", method);
    fill(m);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(client, m, 30'000'000, &error, nullptr);
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    return r;
  };
  // GetLayout with recursion depth INT32_MIN must be answered with an error, not a layout.
  EXPECT_LT(call("GetLayout", [](sd_bus_message* m) { sd_bus_message_append(m, "iias", 0, INT32_MIN, 0); }), 0);
  // A million copies of one id form an array of 4,000,000 bytes; the agent must still answer.
  const std::vector<int32_t> ids(1000000, verify);
  EXPECT_GE(call("GetGroupProperties",
                 [&](sd_bus_message* m) {
                   sd_bus_message_append_array(m, 'i', ids.data(), ids.size() * sizeof(int32_t));
                   sd_bus_message_append(m, "as", 0);
                 }),
            0);
  // Timing starts before both floods, so the allowed number of opens grows with however long they
  // take.
  const auto flood_started = std::chrono::steady_clock::now();
  EXPECT_GE(call("EventGroup",
                 [&](sd_bus_message* m) {
                   sd_bus_message_open_container(m, 'a', "(isvu)");
                   // Ten thousand "clicked" events for the same item arrive in one EventGroup
                   // call.
                   for (int i = 0; i < 10000; ++i) sd_bus_message_append(m, "(isvu)", verify, "clicked", "i", 0, 0u);
                   sd_bus_message_close_container(m);
                 }),
            0);
  // Two thousand separate clicks follow the batched ones.
  for (int i = 0; i < 2000; ++i) testing::click(client, service(agent), verify);
  // Gives late page opens time to reach the file before it is read.
  std::this_thread::sleep_for(1500ms);
  const std::string pages = testing::slurp(opened);
  // At most one a second, however long the flood took on this machine.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flood_started);
  EXPECT_GE(std::count(pages.begin(), pages.end(), '\n'), 1) << "the page was opened";
  // At most one open per elapsed second plus one; for example, 4 s allows 5 lines.
  EXPECT_LE(std::count(pages.begin(), pages.end(), '\n'), seconds.count() + 1) << pages;
  EXPECT_EQ(agent.err().find("lost the session bus"), std::string::npos) << agent.err();
  EXPECT_GT(number_of(agent, "Quit Corvane"), 0) << "the menu is still served";
  EXPECT_EQ(quit(agent), std::optional<int>(0));
}

// With the menu in the panel, a line typed in the terminal clicks nothing;
// with the menu back on the console, its ids click again.
TEST_F(DesktopProcessTest, AStrayLineOnStandardInputClicksNothingWhileTheMenuIsInThePanel) {
  // Kept in an optional so the watcher can be destroyed mid-test, which takes it off the bus.
  std::optional<testing::FakeWatcher> watcher;
  watcher.emplace(bus.address());
  AgentProcess agent(kAgent, home.path(), "UTC", bus_env());
  ASSERT_TRUE(agent.wait_stderr(kPanelLine)) << agent.err();
  for (int id = 1; id <= 30; ++id) agent.send(std::to_string(id));  // every item the toolkit numbered
  // Thirty numbered lines on standard input must not have reached Quit.
  EXPECT_FALSE(agent.wait_exit(1s)) << "Quit was not clicked";
  // A line that had toggled start-at-login would have written that word to stderr.
  EXPECT_EQ(agent.err().find("start-at-login"), std::string::npos) << agent.err();
  // With the watcher gone, the agent must notice and move its menu to the console.
  watcher.reset();
  ASSERT_TRUE(agent.wait_stderr("left the session bus — menu on the console")) << agent.err();
  // The console menu ends with "-- end --", and item_id reads item ids from that printed menu.
  ASSERT_TRUE(agent.wait_stdout("-- end --"));
  auto id = agent.item_id("Quit Corvane");
  ASSERT_TRUE(id) << agent.out();
  agent.send(*id);
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0));
}

TEST_F(DesktopProcessTest, UserDirsFoldersAreTheWatchedOnes) {
  fs::create_directories(home.path() / "Dokumente");
  fs::create_directories(home.path() / "Mein Schreibtisch");
  // One entry is relative to $HOME and one is absolute with a space in it; both must resolve to
  // the folders made above.
  spit(home.path() / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DESKTOP_DIR=\"" +
                                                   (home.path() / "Mein Schreibtisch").string() + "\"\n");
  // Started without a bus address, since only the folder setup matters here.
  AgentProcess agent(kAgent, home.path(), "UTC");
  ASSERT_TRUE(agent.wait_stderr("enroll service:")) << agent.err();
  // The two folders must be announced in order: documents, then desktop.
  EXPECT_NE(agent.err().find("[corvane-agent] watching " + (home.path() / "Dokumente").string() +
                             "\n[corvane-agent] watching " + (home.path() / "Mein Schreibtisch").string() + "\n"),
            std::string::npos)
      << agent.err();
  spit(home.path() / "Dokumente/Brief.docx", "x");
  // A save in the localised documents folder must be recorded.
  EXPECT_TRUE(agent.wait_stderr("path=" + (home.path() / "Dokumente/Brief.docx").string()));
}

}  // namespace
}  // namespace corvane
