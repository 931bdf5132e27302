// Everything the agent asks of the operating system, handed to start-up as
// one bundle. The agent's logic never asks which system it runs on; tests
// hand in fakes. Every service must outlive the process's threads.
#pragma once

#include "platform/clock.h"
#include "platform/file_watcher.h"
#include "platform/frontmost.h"
#include "platform/key_tap.h"
#include "platform/launcher.h"
#include "platform/login_item.h"
#include "platform/notifier.h"
#include "platform/paste_access.h"
#include "platform/paste_capture_help.h"
#include "platform/pasteboard.h"
#include "platform/session_end.h"
#include "platform/tray.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace corvane {

struct Platform {
  Pasteboard& pasteboard;
  PasteAccess& paste_access;
  KeyEventTap& key_tap;
  Frontmost& frontmost;  // what the copy step names a copy's source by
  Launcher& launcher;    // the command open
  TrayToolkit& tray;     // status-bar item, menu and event loop
  FileWatcherFactory make_file_watcher;
  Clock& clock;
  std::function<std::optional<std::filesystem::path>()> executable_path;
  Notifier& notifier;               // the one system notification
  LoginItem& login_item;            // start at login
  PasteCaptureHelp& paste_capture;  // why paste capture is off and what to do, in this system's words
  SessionEnd& session_end;          // the loop ends when the session does
};

}  // namespace corvane
