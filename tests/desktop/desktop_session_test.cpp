#include "desktop/desktop_session.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

bool bus_answers(const std::string& address) {
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (c == nullptr) return false;
  g_object_unref(c);
  return true;
}

bool x_answers(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

bool has_entry(const std::vector<std::string>& env, const std::string& prefix) {
  for (const auto& e : env)
    if (e.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(DesktopSession, FullDesktopComesUpAndGoesAwayWithEverythingItStarted) {
  std::string why;
  std::string display, bus;
  pid_t helper = 0;
  {
    auto desktop = DesktopSession::start({}, &why);
    ASSERT_TRUE(desktop) << why;
    display = desktop->display();
    bus = desktop->bus_address();
    ASSERT_EQ(display.rfind(":", 0), 0u);
    EXPECT_TRUE(x_answers(display));
    EXPECT_TRUE(bus_answers(bus));
    auto env = desktop->environment();
    EXPECT_TRUE(has_entry(env, "DISPLAY=" + display));
    EXPECT_TRUE(has_entry(env, "DBUS_SESSION_BUS_ADDRESS=" + bus));
    EXPECT_TRUE(has_entry(env, "HOME=" + desktop->home().string()));
    EXPECT_FALSE(has_entry(env, "NO_AT_BRIDGE="));

    // A process and a helper it leaves behind both go with end().
    auto pid_file = desktop->home() / "helper.pid";
    pid_t pid = desktop->spawn({"sh", "-c", "sleep 300 & echo $! > \"$PID_FILE\"; exec sleep 300"},
                               {"PID_FILE=" + pid_file.string()});
    ASSERT_GT(pid, 0);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (helper == 0 && std::chrono::steady_clock::now() < until) {
      std::ifstream(pid_file) >> helper;
      if (helper == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(helper, 0);
    desktop->end(pid);
    EXPECT_FALSE(process_running(pid));
    // Killed, and gone as soon as the kernel has delivered the signal.
    until = std::chrono::steady_clock::now() + 10s;
    while (process_running(helper) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_running(helper));
    desktop->spawn({"sleep", "300"});  // left for the destructor
  }
  EXPECT_FALSE(x_answers(display));
  EXPECT_FALSE(bus_answers(bus));
}

TEST(DesktopSession, ATestProcessDyingWithoutItsDestructorsLeavesNothingRunning) {
  // The child starts afresh: the bus library's worker thread does not
  // survive a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto record_of = [](pid_t test) {
    return std::filesystem::temp_directory_path() / ("corvane-desktop-record-" + std::to_string(test));
  };
  auto record = record_of(::getpid());
  EXPECT_EXIT(
      {
        std::string why;
        auto desktop = DesktopSession::start({}, &why).release();
        if (desktop == nullptr) std::_Exit(1);
        pid_t pid = desktop->spawn({"sleep", "300"});
        std::ofstream(record_of(::getppid())) << desktop->display() << " " << pid << " " << desktop->home() << "\n";
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string display;
  pid_t pid = 0;
  std::filesystem::path home;
  std::ifstream(record) >> display >> pid >> home;
  std::filesystem::remove(record);
  ASSERT_GT(pid, 0);
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((process_running(pid) || x_answers(display) || std::filesystem::exists(home)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_running(pid));
  EXPECT_FALSE(x_answers(display));
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(DesktopSession, BusOnlyModeStartsNoXServer) {
  std::string why;
  auto desktop = DesktopSession::start({.x_server = false, .window_manager = false, .atspi = false}, &why);
  ASSERT_TRUE(desktop) << why;
  EXPECT_EQ(desktop->display(), "");
  EXPECT_FALSE(has_entry(desktop->environment(), "DISPLAY="));
  EXPECT_TRUE(bus_answers(desktop->bus_address()));
}

}  // namespace
}  // namespace corvane::testing
