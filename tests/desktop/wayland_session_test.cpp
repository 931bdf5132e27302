// A Wayland session: headless sway with XWayland, X11 windows (xterm) and a
// Wayland one (mousepad on GTK's Wayland backend). Copies are recorded as
// they happen: through the compositor's data-control protocol once each,
// with their exact length; through XWayland only those X11 programs make,
// never the compositor handing its selection over at an X11 focus.
#include "agent/agent_process.h"
#include "desktop/desktop_tools.h"
#include "desktop/sway_session.h"
#include "platform/wayland/wayland_pasteboard.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_pasteboard.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <wayland-client.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::SwaySession;

// Standard error, this process's, into a file for as long as it lives, so
// a test can wait for a line the adapters' threads print.
class StderrFile {
 public:
  explicit StderrFile(const fs::path& file)
      : file_(file), saved_(::dup(2)), fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    ::dup2(fd_, 2);
  }
  ~StderrFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
  }
  std::string text() const {
    std::ifstream in(file_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path file_;
  int saved_, fd_;
};

// A clipboard owner of the test's own, through data-control, that offers
// text and, asked for it, sends a little and never closes the pipe.
class StallingOwner {
 public:
  explicit StallingOwner(const std::string& socket) : display_(wl_display_connect(socket.c_str())) {
    if (!display_) return;
    wl_registry* registry = wl_display_get_registry(display_);
    wl_registry_add_listener(registry, &kRegistry, this);
    wl_display_roundtrip(display_);
    wl_registry_destroy(registry);
    if (!manager_ || !seat_) return;
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    zwlr_data_control_device_v1_add_listener(device_, &kDevice, this);
    source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
    zwlr_data_control_source_v1_add_listener(source_, &kSource, this);
    zwlr_data_control_source_v1_offer(source_, "text/plain;charset=utf-8");
    zwlr_data_control_device_v1_set_selection(device_, source_);
    wl_display_flush(display_);
  }
  ~StallingOwner() {
    for (int fd : held_) ::close(fd);
    for (auto* offer : offers_) zwlr_data_control_offer_v1_destroy(offer);
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (display_) wl_display_disconnect(display_);
  }
  bool ok() const { return source_ != nullptr; }
  // Answers what the compositor asks for 10 ms.
  void serve() {
    wl_display_flush(display_);
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) wl_display_dispatch(display_);
    wl_display_dispatch_pending(display_);
  }

 private:
  static void global(void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
    auto* self = static_cast<StallingOwner*>(data);
    if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
      self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 1));
    if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
  }
  static void global_remove(void*, wl_registry*, uint32_t) {}
  static void offered(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    static_cast<StallingOwner*>(data)->offers_.push_back(offer);  // of no interest, let go at the end
  }
  static void selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void finished(void*, zwlr_data_control_device_v1*) {}
  static void primary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void send(void* data, zwlr_data_control_source_v1*, const char*, int32_t fd) {
    (void)!::write(fd, "never ", 6);
    static_cast<StallingOwner*>(data)->held_.push_back(fd);
  }
  static void cancelled(void*, zwlr_data_control_source_v1*) {}
  static constexpr wl_registry_listener kRegistry{global, global_remove};
  static constexpr zwlr_data_control_device_v1_listener kDevice{offered, selection, finished, primary};
  static constexpr zwlr_data_control_source_v1_listener kSource{send, cancelled};

  wl_display* display_;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  zwlr_data_control_source_v1* source_ = nullptr;
  std::vector<int> held_;
  std::vector<zwlr_data_control_offer_v1*> offers_;
};

size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class WaylandSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sway = SwaySession::start(&why);
    if (!sway) GTEST_SKIP() << "no sway session here: " << why;
  }

  // An X11 window (xterm) titled `title`, once sway manages it.
  void x11_window(const std::string& title) {
    ASSERT_GT(sway->spawn({"xterm", "-T", title}), 0);
    ASSERT_TRUE(eventually([&] { return focus("title=\"^" + title + "$\""); })) << "no xterm " << title;
  }
  // A Wayland window (mousepad, GTK on Wayland).
  void wayland_window() {
    ASSERT_GT(sway->spawn({"mousepad"}, {"GDK_BACKEND=wayland"}), 0);
    ASSERT_TRUE(eventually([&] { return focus("app_id=\"mousepad\""); }, 30s)) << "no mousepad window";
  }
  bool focus(const std::string& criteria) { return sway->sway("[" + criteria + "] focus"); }
  // Three X11 focus changes: sway hands its selection to XWayland at each.
  void three_x11_focus_changes() {
    for (const char* title : {"a", "b", "a"}) {
      ASSERT_TRUE(focus(std::string("title=\"^") + title + "$\""));
      std::this_thread::sleep_for(300ms);
    }
  }

  // The bytes in a file the user can read.
  fs::path text_file(const std::string& bytes) {
    const fs::path file = sway->home() / ("clip" + std::to_string(++files));
    std::ofstream(file, std::ios::binary) << bytes;
    (void)!::chown(file.c_str(), sway->uid(), sway->gid());
    return file;
  }
  // A copy in a Wayland program (wl-copy, which stays until replaced).
  pid_t wayland_copy(const std::string& bytes, const std::string& type = "text/plain;charset=utf-8") {
    return sway->spawn(
        {"sh", "-c", "exec wl-copy --foreground --type \"$1\" < \"$0\"", text_file(bytes).string(), type});
  }
  // A copy in an X11 program (xclip, which stays until replaced).
  pid_t x11_copy(const std::string& bytes) {
    return sway->spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", text_file(bytes).string()});
  }

  std::unique_ptr<SwaySession> sway;
  int files = 0;
};

TEST_F(WaylandSessionTest, DataControlCountsEachCopyOnceWithItsExactLength) {
  x11_window("a");
  x11_window("b");
  wayland_window();
  ::setenv("WAYLAND_DISPLAY", sway->wayland_socket().c_str(), 1);
  StderrFile err(sway->home() / "test-stderr");
  std::string why;
  auto pasteboard = wayland::WaylandPasteboard::start(&why);
  ASSERT_NE(pasteboard, nullptr) << why;
  int64_t count = 0;
  const auto copied = [&](uint32_t length) {
    ++count;
    EXPECT_TRUE(eventually([&] { return pasteboard->pasteboard_snapshot().change_count >= count; }))
        << "count stayed at " << pasteboard->pasteboard_snapshot().change_count;
    const PasteboardSnapshot now = pasteboard->pasteboard_snapshot();
    EXPECT_EQ(now.change_count, count);
    EXPECT_EQ(now.text_length, length);
  };

  std::string big;
  for (int i = 0; i < 100000; ++i) big += "ab\xe2\x82\xac";  // 500,000 bytes, more than a pipe holds
  struct Case {
    std::string bytes;
    uint32_t units;
  };
  const Case cases[] = {
      {"h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80", 10},  // é, an em dash, an emoji (two units)
      {"a\xffz", 3},                                       // a stray byte: one replacement
      {big, 300000},
  };
  for (const auto& c : cases) {
    wayland_copy(c.bytes);
    copied(c.units);
  }
  three_x11_focus_changes();
  // The same text offered again, twice: no copy, said once.
  wayland_copy(big);
  ASSERT_TRUE(eventually([&] { return err.text().find("offered again") != std::string::npos; })) << err.text();
  wayland_copy(big);
  std::this_thread::sleep_for(500ms);
  wayland_copy("\x89PNG\r\n", "image/png");  // no text: a change, of no length
  copied(0);
  ASSERT_TRUE(focus("title=\"^a$\""));
  x11_copy("from an xterm");  // an X11 program's copy reaches the compositor too
  copied(13);
  EXPECT_EQ(occurrences(err.text(), "offered again"), 1u) << err.text();
}

// An owner that never finishes its text costs one deadline: the copy
// counts with no length (nothing is recorded), and the next copy is
// measured as usual.
TEST_F(WaylandSessionTest, AnOwnerThatNeverFinishesCostsTheDeadlineNotTheNextCopy) {
  ::setenv("WAYLAND_DISPLAY", sway->wayland_socket().c_str(), 1);
  std::string why;
  auto pasteboard = wayland::WaylandPasteboard::start(&why, 300ms);
  ASSERT_NE(pasteboard, nullptr) << why;
  StallingOwner owner(sway->wayland_socket());
  ASSERT_TRUE(owner.ok());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    owner.serve();
    return pasteboard->pasteboard_snapshot().change_count == 1;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(pasteboard->pasteboard_snapshot().text_length, 0u);
  wayland_copy("after it");
  ASSERT_TRUE(eventually([&] {
    owner.serve();
    return pasteboard->pasteboard_snapshot().change_count == 2;
  }));
  EXPECT_EQ(pasteboard->pasteboard_snapshot().text_length, 8u);
}

TEST_F(WaylandSessionTest, ThroughXWaylandOnlyX11ProgramsCopiesCountNeverAHandOver) {
  ASSERT_TRUE(sway->admit_root_to_x());
  ::setenv("DISPLAY", sway->x_display().c_str(), 1);
  x11_window("a");
  x11_window("b");
  wayland_window();
  auto pasteboard = x11::X11Pasteboard::start({}, true);
  ASSERT_NE(pasteboard, nullptr);
  x11::X11Frontmost frontmost(true);
  EXPECT_EQ(frontmost.frontmost_application().name, std::nullopt) << "a Wayland window is in front";

  wayland_copy("made in a Wayland program");
  std::this_thread::sleep_for(300ms);
  three_x11_focus_changes();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pasteboard->pasteboard_snapshot().change_count, 0) << "the compositor's hand-over was counted";
  EXPECT_EQ(frontmost.frontmost_application().name, std::optional<std::string>("XTerm"));

  x11_copy("made in an xterm");
  ASSERT_TRUE(eventually([&] { return pasteboard->pasteboard_snapshot().change_count == 1; }));
  EXPECT_EQ(pasteboard->pasteboard_snapshot().text_length, 16u);
}

// The agent as the session's user: a copy in a Wayland program is recorded
// once, when it is made, with no X11 window as its source; the X11 focus
// changes after it record nothing; a copy in an X11 program names it.
TEST_F(WaylandSessionTest, AgentRecordsAWaylandCopyOnceAndNotAtX11FocusChanges) {
  const fs::path exe = CORVANE_AGENT_EXE;
  if (!sway->run({"test", "-x", exe.string()}))
    GTEST_SKIP() << "the session's user cannot run " << exe << " (a folder on its way is closed to others)";
  x11_window("a");
  x11_window("b");
  wayland_window();
  const fs::path home = sway->home() / "agent";
  testing::prepare_agent_home(home);
  for (const auto& entry : fs::recursive_directory_iterator(home))
    (void)!::chown(entry.path().c_str(), sway->uid(), sway->gid());
  (void)!::chown(home.c_str(), sway->uid(), sway->gid());
  // Started as the user: setpriv hands over and runs the agent in its place.
  const fs::path start = sway->home() / "start-agent";
  std::ofstream(start) << "#!/bin/sh\nexec setpriv --reuid=" << sway->uid() << " --regid=" << sway->gid()
                       << " --clear-groups -- " << exe.string() << "\n";
  fs::permissions(start, fs::perms::owner_all);
  std::vector<std::string> env;
  for (const auto& e : sway->environment()) {
    if (!e.starts_with("HOME=")) env.push_back(e);
  }
  testing::AgentProcess agent(start.string(), home, "UTC", env);
  ASSERT_TRUE(agent.wait_stdout("-- end --", 30s)) << agent.err();
  EXPECT_NE(agent.err().find("paste observer: DISABLED — this is a Wayland session"), std::string::npos) << agent.err();

  ASSERT_TRUE(focus("app_id=\"mousepad\""));
  wayland_copy("copied in Wayland \xf0\x9f\x98\x80");
  ASSERT_TRUE(agent.wait_stderr("content_copied", 20s)) << agent.err();
  three_x11_focus_changes();
  x11_copy("copied in xterm");
  ASSERT_TRUE(agent.wait_stderr("source=XTerm", 20s)) << agent.err();
  const std::string err = agent.err();
  EXPECT_EQ(occurrences(err, "content_copied"), 2u) << err;
  EXPECT_NE(err.find("[corvane-agent] content_copied source=(unknown) length=20\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[corvane-agent] content_copied source=XTerm length=15\n"), std::string::npos) << err;
  agent.send(agent.item_id("Quit Corvane").value_or("none"));
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.err();
}

}  // namespace
}  // namespace corvane
