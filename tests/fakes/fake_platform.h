// The agent's platform over the desktop fakes, for driving the loop in
// tests and benchmarks: no file watcher, the clock of the caller's choice,
// the login item in the autostart folder under HOME.
#pragma once

#include "fakes/fake_desktop.h"
#include "fakes/fake_launcher.h"
#include "platform/freedesktop/autostart_login_item.h"
#include "platform/macos/accessibility_help.h"
#include "platform/platform.h"
#include "platform/session_end.h"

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
  AccessibilityHelp paste_capture{paste_access, launcher};  // a Mac's words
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
