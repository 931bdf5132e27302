// The local onboarding server, started when onboarding is not finished.
#pragma once

#include "base/channel.h"
#include "base/datetime.h"
#include "base/error.h"
#include "identity/identity_update.h"
#include "identity/loopback_server.h"
#include "platform/clock.h"
#include "platform/launcher.h"
#include "platform/paste_access.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

struct WelcomeContext {
  Sender<IdentityUpdate> identity_tx;
  std::filesystem::path data_dir;
  std::filesystem::path identity_path;
  std::string public_key_b64;
  std::string base_url;
  bool identity_installed = false;
};

// What the onboarding server uses of the platform; every service must
// outlive its threads (the server's, its enrollments' and relays').
struct WelcomeServices {
  Launcher& launcher;         // opens the page and the enrollments' start pages
  PasteAccess& paste_access;  // the paste-capture access the page shows and asks for
  Clock& clock;               // the idle limit and the enrollments' clock
  // How long one wait for the next request lasts; the idle limit is checked
  // after each wait that brought none.
  std::chrono::milliseconds receive_wait{5000};
};

// Decides whether onboarding is due. ".onboarded" present: nothing. Missing
// with an identity installed: writes "migrated\n" to it (a failure is
// ignored). Otherwise starts the detached thread "corvane-welcome" running
// run_welcome_server_thread. Error "spawn welcome server thread: {}".
Status start_welcome_wizard(WelcomeContext context, WelcomeServices services);

// The server thread's body: run_welcome_server, printing
// "welcome server exited: {:#}" when it fails.
void run_welcome_server_thread(WelcomeContext context, WelcomeServices services);

// Serves the onboarding page on 127.0.0.1 (a port the system chooses) until
// the page's Done, more than 300 s without a request that carries the token,
// or a receive error. The page is opened through a redirect file
// (redirect_file.h), so the token is on no command line, and its address is
// printed without the token. Error "bind welcome server: {}"; every other
// ending is a success.
Status run_welcome_server(WelcomeContext context, WelcomeServices services);

// The error form of "/api/enroll": {"ok":false,"error":…} with the message
// escaped as JSON.
LoopbackReply enroll_error_reply(std::string_view message);

}  // namespace corvane
