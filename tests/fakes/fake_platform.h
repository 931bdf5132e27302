// The agent's platform over the desktop fakes, for driving the loop in
// tests and benchmarks: no file watcher, the clock of the caller's choice,
// the login item in the autostart folder under HOME, and paste capture's
// words as a Linux user without a display reads them.
#pragma once

#include "fakes/fake_desktop.h"
#include "fakes/fake_launcher.h"
#include "platform/freedesktop/autostart_login_item.h"
#include "platform/platform.h"
#include "platform/session_end.h"
#include "platform/x11/x11_paste_capture_help.h"

#include <filesystem>
#include <optional>

namespace corvane::testing {

struct FakePlatform {
  explicit FakePlatform(Clock& clock) : clock(clock) {}
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  Clock& clock;
  FakePasteboard pasteboard;
  FakePasteAccess paste_access;
  FakeKeyTap key_tap;
  FakeFrontmost frontmost;
  FakeLauncher launcher;
  FakeTray tray;
  FakeNotifier notifier;
  AutostartLoginItem login_item;
  x11::X11PasteCaptureHelp paste_capture{"", x11::no_x11_session(), notifier};
  SessionEnd session_end;
  std::optional<std::filesystem::path> exe;  // what the agent takes as its own executable
  Platform platform{.pasteboard = pasteboard,
                    .paste_access = paste_access,
                    .key_tap = key_tap,
                    .frontmost = frontmost,
                    .launcher = launcher,
                    .tray = tray,
                    .make_file_watcher = nullptr,
                    .clock = clock,
                    .executable_path = [this] { return exe; },
                    .notifier = notifier,
                    .login_item = login_item,
                    .paste_capture = paste_capture,
                    .session_end = session_end};
};

}  // namespace corvane::testing
