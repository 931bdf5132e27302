// corvane-agent-scripted: the agent over a scripted desktop, for tests.
//
// The real start-up, loop, session files, inotify watcher and console tray
// (menus on standard output), but the pasteboard, paste access, key tap,
// the frontmost application and `open` are fakes driven by lines on
// standard input. Paste capture speaks the Linux words: off as without a
// display, on (once "grant-paste-capture" grants it) with raw keys from ":0".
// The protocol is described in tests/README.md.
#include "agent/startup.h"
#include "fakes/fake_desktop.h"
#include "platform/freedesktop/autostart_login_item.h"
#include "platform/freedesktop/desktop_notifier.h"
#include "platform/freedesktop/desktop_tray.h"
#include "platform/linux/inotify_watcher.h"
#include "platform/x11/x11_paste_capture_help.h"

#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace corvane {
namespace {

void say(const std::string& text) {
  std::string line = "-- " + text + " --\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

class PrintingLauncher : public Launcher {
 public:
  Status open(std::string_view target) override {
    say("opened: " + std::string(target));
    return ok_status();
  }
};

struct ScriptedDesktop {
  testing::FakePasteboard pasteboard;
  testing::FakePasteAccess paste_access;
  testing::FakeKeyTap key_tap;
  testing::FakeFrontmost front;
  PrintingLauncher launcher;
  SessionBus session_bus;
  DesktopNotifier notifier{session_bus};
  DesktopTray tray{session_bus, [this] {
                     DesktopTrayOptions o;
                     o.in_fd = -1;
                     o.out_fd = STDOUT_FILENO;
                     o.notifier = &notifier;
                     return o;
                   }()};
  AutostartLoginItem login_item;
  x11::X11PasteCaptureHelp paste_capture{":0", x11::no_x11_session(), notifier};
  SessionEnd session_end;
  std::optional<std::filesystem::path> exe;
  Platform platform{.pasteboard = pasteboard,
                    .paste_access = paste_access,
                    .key_tap = key_tap,
                    .frontmost = front,
                    .launcher = launcher,
                    .tray = tray,
                    .make_file_watcher = make_inotify_watcher,
                    .clock = system_clock(),
                    .executable_path = [this] { return exe; },
                    .notifier = notifier,
                    .login_item = login_item,
                    .paste_capture = paste_capture,
                    .session_end = session_end};

  void frontmost(const std::string& bundle_id, const std::string& name, const std::optional<std::string>& url) {
    front.set(FrontmostApp{bundle_id, name, std::nullopt}, url);
  }

  // A click by item text (or by its beginning); the menu may still be on
  // its way, so look again for up to two seconds.
  void click(const std::string& text, bool whole_text) {
    for (int i = 0; i < 200; ++i) {
      Menu menu = tray.current_menu();
      if (const MenuItem* item = whole_text ? find_menu_item(menu, text) : find_by_start(menu, text)) {
        tray.menu_events().push(item->id);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    say("no item: " + text);
  }

  static const MenuItem* find_by_start(const Menu& menu, std::string_view start) {
    for (const auto& item : menu) {
      if (item.kind != MenuItem::Kind::separator && item.text.starts_with(start)) return &item;
      if (const MenuItem* found = find_by_start(item.items, start)) return found;
    }
    return nullptr;
  }

  // One command; false for an unknown one.
  bool apply(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (verb == "grant-paste-capture") {
      paste_access.set_granted(true);
    } else if (verb == "exe") {
      exe = std::filesystem::path(rest);
    } else if (verb == "copy") {
      std::istringstream args(rest);
      uint32_t length = 0;
      std::string how, bundle_id, tail;
      args >> length >> how >> bundle_id;
      std::getline(args >> std::ws, tail);
      if (how == "app") {
        frontmost(bundle_id, tail, std::nullopt);
      } else if (how == "url") {
        frontmost(bundle_id, bundle_id, tail);
      } else {
        return false;
      }
      pasteboard.copy(length);
    } else if (verb == "paste") {
      size_t bar = rest.find(" | ");
      FocusReads focus{true, rest.substr(0, bar), std::nullopt};
      if (bar != std::string::npos) focus.window_title = rest.substr(bar + 3);
      paste_access.set_focus(focus);
      key_tap.press(KeyDown{true});
    } else if (verb == "click") {
      click(rest, true);
    } else if (verb == "click-start") {
      click(rest, false);
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace
}  // namespace corvane

int main() {
  using corvane::say;
  static auto* desktop = new corvane::ScriptedDesktop;  // outlives detached threads
  std::string line;
  // Lines before "start" set up the desktop that start-up finds.
  while (std::getline(std::cin, line) && line != "start") {
    if (!line.empty() && !desktop->apply(line)) say("unknown command: " + line);
  }
  std::thread([] {
    std::string l;
    while (std::getline(std::cin, l)) {
      if (l.empty()) continue;
      if (!desktop->apply(l)) say("unknown command: " + l);
    }
  }).detach();
  return corvane::run_agent(desktop->platform);
}
