#include "platform/console/console_tray.h"

#include "base/named_thread.h"
#include "platform/freedesktop/desktop_tray.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

Menu sample_menu(ConsoleTray& tray) {
  Menu sub{{MenuItem::Kind::item, *tray.new_item_id(), "Whole day (2 events)", true, {}}};
  return {
      {MenuItem::Kind::item, *tray.new_item_id(), "No account", false, {}},
      {MenuItem::Kind::separator, "", "", true, {}},
      {MenuItem::Kind::submenu, *tray.new_item_id(), "Issue receipt for…", true, sub},
      {MenuItem::Kind::item, *tray.new_item_id(), "Quit Corvane", true, {}},
  };
}

std::string read_until(int fd, std::string_view end) {
  std::string got;
  char buf[256];
  while (got.find(end) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(ConsoleTray, PrintsTheWholeMenuAndQueuesClicksFromInput) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ConsoleTray tray(in[0], out[1]);
  Menu menu = sample_menu(tray);
  ASSERT_TRUE(tray.create_tray(TrayIcon{std::vector<uint8_t>(16, 0), 2, 2}, "tip", menu).ok());
  std::string text = read_until(out[0], "-- end --\n");
  EXPECT_NE(text.find("-- tray: tip (2x2 icon) --\n"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("-- menu --\n{} No account (disabled)\n----\n{} Issue receipt for…\n  {} Whole day "
                                  "(2 events)\n{} Quit Corvane\n-- end --\n",
                                  menu[0].id, menu[2].id, menu[2].items[0].id, menu[3].id)),
            std::string::npos)
      << text;

  // A click ends the wait long before the deadline; the loop ends on exit.
  // An overlong line before it is dropped whole.
  std::string click = std::string(10000, 'x') + "\n  " + menu[3].id + " \r\n";
  int wakes = 0;
  auto started = std::chrono::steady_clock::now();
  tray.run([&](LoopControl& control) {
    ++wakes;
    if (auto id = tray.menu_events().try_pop()) {
      EXPECT_EQ(*id, menu[3].id);
      control.exit();
      return;
    }
    control.wait_until(std::chrono::steady_clock::now() + 10s);
    if (wakes == 1) {
      ASSERT_EQ(::write(in[1], click.data(), click.size()), static_cast<ssize_t>(click.size()));
    }
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(wakes, 2);
  ::close(in[1]);
  ::close(out[0]);
  ::close(out[1]);
}

// A file name is outside text: with line feeds in it, it must not forge
// menu lines (an item a reader would take for Quit, an early end).
TEST(ConsoleTray, ItemTextsStayOnTheirOwnLine) {
  Menu menu{{MenuItem::Kind::item, "7", "Brief\n9 Quit Corvane\n-- end --\r\x01.docx", true, {}}};
  EXPECT_EQ(render_menu_text(menu), "-- menu --\n7 Brief\\n9 Quit Corvane\\n-- end --\\r\\x01.docx\n-- end --\n");
}

TEST(ConsoleTray, DeadlineWakesTheLoop) {
  ConsoleTray tray(-1, ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  int wakes = 0;
  auto started = std::chrono::steady_clock::now();
  tray.run([&](LoopControl& control) {
    if (++wakes == 4) return control.exit();
    control.wait_until(std::chrono::steady_clock::now() + 20ms);
  });
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
}

TEST(ConsoleTray, AFullOrClosedOutputNeverBlocksTheLoop) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ConsoleTray tray(-1, out[1]);
  Menu menu = sample_menu(tray);
  menu[0].text.assign(100000, 'x');  // far more than a pipe holds
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) tray.set_menu(menu);
  ::close(out[0]);  // the reader goes away: writes fail with EPIPE, not a signal
  for (int i = 0; i < 50; ++i) tray.set_menu(menu);
  // A blocked write would hold the loop for good; the bound leaves room for
  // a sanitizer build on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::this_thread::sleep_for(50ms);
  SUCCEED() << "still alive";
}

TEST(ConsoleTray, WithoutItsWriterOrClickReaderThereIsNoTray) {
  const TrayIcon icon{{1, 2, 3, 4}, 1, 1};
  for (ThreadName thread : {ThreadName("corvane-menus"), ThreadName("corvane-clicks")}) {
    const bool writer_refused = thread.name() == "corvane-menus";
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
      RefuseThreadStarts refuse(thread);
      ConsoleTray console(in[0], null_out);
      auto st = console.create_tray(icon, "Corvane", {});
      ASSERT_FALSE(st.ok()) << thread.name();
      EXPECT_EQ(st.error().message, "spawn console tray thread: Resource temporarily unavailable") << thread.name();

      SessionBus no_bus("unix:path=/nonexistent/corvane-bus");
      DesktopTray desktop(no_bus, -1, null_out);  // a console without a click reader
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(desktop.create_tray(icon, "Corvane", {}).ok(), !writer_refused) << thread.name();
      (void)::testing::internal::GetCapturedStderr();
    }
    for (int fd : {in[0], in[1], null_out}) ::close(fd);  // no reader ever started
  }
}

}  // namespace
}  // namespace corvane
