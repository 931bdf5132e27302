/*
 * Exercises DesktopSession from outside, through the X server, the session bus and /proc alone.
 * The first test brings up a full desktop, marks its X server and checks the bus and environment
 * entries. It then checks that end() takes a spawned shell's background helper with it, and that
 * the destructor leaves neither the marked server nor the bus answering. The second has a
 * death-test child start a desktop and exit without destructors, then polls until the watchdog has
 * killed everything and removed the home folder. The third checks that bus-only mode sets no
 * DISPLAY.
 */
#include "desktop/desktop_session.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// True only when a connection authenticates and registers with the bus; the connection is dropped
// at once.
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

// A connection for one question to a server that may be ended while it is
// asked (these tests end servers): the server going away mid-call makes the
// connection lost, where Xlib's default would end this process.
class XProbe {
 public:
  explicit XProbe(const std::string& display) {
    XSetIOErrorHandler([](Display*) { return 0; });
    d_ = XOpenDisplay(display.c_str());
    if (d_ != nullptr)
      XSetIOErrorExitHandler(
          d_, [](Display*, void* lost) { *static_cast<bool*>(lost) = true; }, &lost_);
  }
  ~XProbe() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  // Once the connection is lost this yields nullptr, so callers stop using a dead Display.
  Display* display() const { return lost_ ? nullptr : d_; }
  bool lost() const { return lost_; }

 private:
  Display* d_ = nullptr;
  bool lost_ = false;
};

// The temporary XProbe closes its connection at the end of this expression.
bool x_answers(const std::string& display) { return XProbe(display).display() != nullptr; }

// Marks the server's root window, so that a server started later on the same
// display number (a parallel test may take it at once) is told apart.
void mark_x_server(const std::string& display, const std::string& mark) {
  XProbe x(display);
  Display* d = x.display();
  if (d == nullptr) return;
  // An 8-bit XA_STRING of mark.size() bytes, replacing any earlier value.
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "CORVANE_TEST_MARK", False), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(mark.data()), static_cast<int>(mark.size()));
  XSync(d, False);
}

bool marked_x_server_answers(const std::string& display, const std::string& mark) {
  XProbe x(display);
  Display* d = x.display();
  if (d == nullptr) return false;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads at most 64 longs (256 bytes); count is in bytes for format 8, so the compare is exact.
  // lost() is checked because a server ending mid-call leaves the reply unusable.
  bool same = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "CORVANE_TEST_MARK", False), 0, 64, False,
                                 XA_STRING, &type, &format, &count, &after, &data) == Success &&
              !x.lost() && data != nullptr && std::string(reinterpret_cast<char*>(data), count) == mark;
  if (data != nullptr) XFree(data);
  return same;
}

// rfind(prefix, 0) == 0 is a starts-with test.
bool has_entry(const std::vector<std::string>& env, const std::string& prefix) {
  for (const auto& e : env)
    if (e.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(DesktopSession, FullDesktopComesUpAndGoesAwayWithEverythingItStarted) {
  std::string why;
  std::string display, bus;
  pid_t helper = 0;
  // The pid keeps this mark apart from a parallel test's server on a reused display number.
  const std::string mark = std::to_string(::getpid());
  {
    auto desktop = DesktopSession::start({}, &why);
    ASSERT_TRUE(desktop) << why;
    display = desktop->display();
    bus = desktop->bus_address();
    ASSERT_EQ(display.rfind(":", 0), 0u);
    EXPECT_TRUE(x_answers(display));
    mark_x_server(display, mark);
    EXPECT_TRUE(marked_x_server_answers(display, mark));
    EXPECT_TRUE(bus_answers(bus));
    auto env = desktop->environment();
    EXPECT_TRUE(has_entry(env, "DISPLAY=" + display));
    EXPECT_TRUE(has_entry(env, "DBUS_SESSION_BUS_ADDRESS=" + bus));
    EXPECT_TRUE(has_entry(env, "HOME=" + desktop->home().string()));
    EXPECT_FALSE(has_entry(env, "NO_AT_BRIDGE="));

    // A process and a helper it leaves behind both go with end().
    auto pid_file = desktop->home() / "helper.pid";
    // $! is the background sleep's pid; exec keeps the shell's pid for the second sleep, and both
    // share the group that end() kills.
    pid_t pid = desktop->spawn({"sh", "-c", "sleep 300 & echo $! > \"$PID_FILE\"; exec sleep 300"},
                               {"PID_FILE=" + pid_file.string()});
    ASSERT_GT(pid, 0);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (helper == 0 && std::chrono::steady_clock::now() < until) {
      // Until the file holds a number the extraction fails and leaves helper at 0, so the loop
      // keeps waiting.
      std::ifstream(pid_file) >> helper;
      if (helper == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(helper, 0);
    desktop->end(pid);
    // end() reaps pid, so no zombie remains. The orphaned helper is not reaped here, hence the
    // polling below.
    EXPECT_FALSE(process_running(pid));
    // Killed, and gone as soon as the kernel has delivered the signal.
    until = std::chrono::steady_clock::now() + 10s;
    while (process_running(helper) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_running(helper));
    desktop->spawn({"sleep", "300"});  // left for the destructor
  }
  // Fails to answer both when the display is gone and when a newer server with another mark holds
  // the number.
  EXPECT_FALSE(marked_x_server_answers(display, mark));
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
  // release() and std::_Exit skip every destructor, leaving the cleanup to the watchdog alone. The
  // record file is named by the parent's pid, which is getppid() in the child.
  EXPECT_EXIT(
      {
        std::string why;
        auto desktop = DesktopSession::start({}, &why).release();
        if (desktop == nullptr) std::_Exit(1);
        pid_t pid = desktop->spawn({"sleep", "300"});
        mark_x_server(desktop->display(), "dying-" + std::to_string(::getppid()));
        std::ofstream(record_of(::getppid())) << desktop->display() << " " << pid << " " << desktop->home() << "\n";
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string display;
  pid_t pid = 0;
  std::filesystem::path home;
  // Path insertion quoted home, and extraction into a path unquotes it, so spaces survive.
  std::ifstream(record) >> display >> pid >> home;
  const std::string mark = "dying-" + std::to_string(::getpid());
  std::filesystem::remove(record);
  ASSERT_GT(pid, 0);
  auto until = std::chrono::steady_clock::now() + 10s;
  // The watchdog acts only after the child's socket end closes, and may wait up to 5 s before
  // removing the folder, hence the 10 s limit.
  while ((process_running(pid) || marked_x_server_answers(display, mark) || std::filesystem::exists(home)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_running(pid));
  EXPECT_FALSE(marked_x_server_answers(display, mark));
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
