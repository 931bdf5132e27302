#include "agent/startup.h"

#include "agent/agent_state.h"
#include "agent/coverage.h"
#include "agent/data_paths.h"
#include "agent/loop_tick.h"
#include "agent/paste_observer.h"
#include "agent/signing_key.h"
#include "agent/start_at_login.h"
#include "agent/tray_icon.h"
#include "agent/tray_menu.h"
#include "base/diag.h"
#include "identity/enrollment.h"
#include "identity/redirect_file.h"
#include "identity/renewal.h"
#include "identity/welcome.h"
#include "platform/user_dirs.h"
#include "render/verify_site.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane {

namespace {

void start_paste_capture(Platform& platform, Sender<PasteObservation> paste_tx, bool& active) {
  active = false;
  const PasteCaptureWords& words = platform.paste_capture.words();
  if (!check_accessibility_trust(platform.paste_access, true)) {
    for (const auto& line : words.startup_off) diag(line);
    return;
  }
  PasteObserverServices services{platform.key_tap, platform.paste_access, platform.pasteboard, platform.clock};
  if (auto st = spawn_paste_observer(services, std::move(paste_tx)); !st) {
    diagf("paste observer: failed to start — {:#}", st.error());
    return;
  }
  diag(words.startup_on);
  active = true;
}

// The folder the menu's placeholder names: the first folder watched
// (Documents, else Desktop), under the home folder as "~/…".
std::string documents_hint_folder(const std::filesystem::path& dir) {
  if (auto home = home_dir()) {
    auto rel = dir.lexically_relative(*home);
    if (!rel.empty() && *rel.begin() != "..") return (std::filesystem::path("~") / rel).native();
  }
  return dir.native();
}

// The exit status, or the fatal error.
Result<int> start_and_run(Platform& platform) {
  auto paths = data_paths();
  if (!paths) return std::move(paths).error();
  auto lock = acquire_instance_lock(paths->lock);
  if (!lock) return std::move(lock).error();
  if (!*lock) return 0;  // another agent holds it
  // Pages that carry a token or an invite, left by a run that was killed.
  sweep_redirect_files(paths->data_dir);
  // The folders are watched before the day loads, which takes seconds on a
  // long day: a save made meanwhile waits in the channel for the loop. The
  // agent watches from this instant on.
  auto [file_save_tx, file_save_rx] = make_channel<FileSaveRecord>();
  auto watcher = watch_folders(watch_dirs(), std::move(file_save_tx), platform.make_file_watcher);
  if (!watcher) return std::move(watcher).error();
  const UtcTime startup_time = platform.clock.now_utc();
  auto key = load_or_create_signing_key(paths->signing_key);
  if (!key) return std::move(key).error();
  const std::string public_key = public_key_b64(*key);

  auto identity = load_identity_at_startup(paths->identity, public_key);
  if (!identity) return std::move(identity).error();
  auto session = open_session(paths->sessions_dir, local_today(platform.clock));
  if (!session) return std::move(session).error();
  diagf("data dir: {}", paths->data_dir.native());
  if (auto exposed = data_dir_exposure(paths->data_dir)) diag(*exposed);
  diagf("signing key: {} ({})", std::string_view(public_key).substr(0, 16),
        *identity ? "enrolled identity loaded" : "no identity attached");
  diagf("resumed with {} event(s) from today's session", session->events.size());
  // Nothing to watch ends start-up before any tray item shows.
  if (watcher->watched.empty()) return report_watch_folders(*watcher).error();

  FileSnapshot snapshot = load_file_snapshot(paths->data_dir);
  FailureNote heartbeat_failure;
  startup_gap_check(paths->data_dir, snapshot, *session, startup_time, heartbeat_failure);

  const bool login_item =
      configure_login_item_at_startup(platform.login_item, paths->data_dir, platform.executable_path());

  auto [paste_tx, paste_rx] = make_channel<PasteObservation>();
  bool paste_capture_active = false;
  start_paste_capture(platform, std::move(paste_tx), paste_capture_active);

  auto documents = recent_saved_files(session->events);
  MenuWords menu_words{platform.paste_capture.words().menu_item, platform.paste_capture.words().menu_hint,
                       documents_hint_folder(watcher->watched.front())};
  auto menu = build_tray_menu(platform.tray, session->events.size(), documents, *identity, false, login_item,
                              paste_capture_active, platform.clock.now_utc(), menu_words);
  if (!menu) return std::move(menu).error();
  if (auto st = platform.tray.create_tray(tray_icon_image(), tray_tooltip(), menu->menu); !st) {
    return std::move(st).error();
  }

  (void)report_watch_folders(*watcher);
  for (const auto& dir : watcher->watched) diagf("watching {}", dir.native());

  diagf("verify page: https://{}", verify_site_host());
  const int64_t change_count = platform.pasteboard.pasteboard_snapshot().change_count;
  auto [identity_tx, identity_rx] = make_channel<IdentityUpdate>();
  diagf("enroll service: {}", enroll_base_url());

  if (auto st = spawn_renewal_thread(RenewalContext{*key, public_key, paths->identity, enroll_base_url(), identity_tx},
                                     platform.clock);
      !st) {
    diagf("auto-renew: {:#}", st.error());
  }
  if (auto st = start_welcome_wizard(WelcomeContext{identity_tx, paths->data_dir, paths->identity, public_key,
                                                    enroll_base_url(), identity->has_value()},
                                     WelcomeServices{platform.launcher, platform.paste_access, platform.clock});
      !st) {
    diagf("welcome wizard: {:#}", st.error());
  }

  AgentState state{
      .file_save_rx = std::move(file_save_rx),
      .paste_rx = std::move(paste_rx),
      .identity_rx = std::move(identity_rx),
      .identity_tx = std::move(identity_tx),
      .day_session = std::move(*session),
      .sessions_dir = paths->sessions_dir,
      .data_dir = paths->data_dir,
      .receipts_log = paths->receipts_log,
      .identity_path = paths->identity,
      .output_dir = receipt_output_dir(*paths),
      .tray = &platform.tray,
      .recent_documents = std::move(documents),
      .public_key_b64 = public_key,
      .identity = std::move(*identity),
      .last_ai_copy = std::nullopt,
      .file_snapshot = std::move(snapshot),
      .menu_actions = std::move(menu->actions),
      .menu_events = &platform.tray.menu_events(),
      .pasteboard_change_count = change_count,
      .signing_key = std::move(*key),
      .last_tick = startup_time,
      .lock_file = std::move(**lock),
      .paste_capture_active = paste_capture_active,
      .warned = false,
      .enrolling = false,
      .login_item = login_item,
      .menu_words = std::move(menu_words),
      .heartbeat_failure = heartbeat_failure,
  };
  platform.tray.run([&](LoopControl& control) { handle_loop_tick(state, platform, control); });
  // Quit, the session's end and SIGTERM all end here: the pages that carry
  // a token or an invite go with the agent, read by a browser or not.
  remove_redirect_files();
  return 0;  // state released here: session closed, seed wiped, lock released
}

}  // namespace

Result<std::optional<IdentityCertificate>> load_identity_at_startup(const std::filesystem::path& identity,
                                                                    std::string_view public_key_b64) {
  struct stat st;
  if (::lstat(identity.c_str(), &st) != 0) return std::optional<IdentityCertificate>();
  auto text = read_utf8_file(identity, kMaxIdentityFileBytes, O_NOFOLLOW);
  if (!text) return std::move(text).error().context("read identity.json");
  auto cert = parse_identity_certificate(*text);
  if (!cert) return std::move(cert).error().context("parse identity.json");
  if (cert->claim.public_key_b64 != public_key_b64) {
    diag("ignoring identity.json — bound to a different key");
    return std::optional<IdentityCertificate>();
  }
  return std::optional<IdentityCertificate>(std::move(*cert));
}

int run_agent(Platform& platform) {
  auto status = start_and_run(platform);
  if (!status) {
    write_stderr(status.error().fatal_report());
    return 1;
  }
  return *status;
}

}  // namespace corvane
