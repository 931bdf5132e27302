// Opening an address that carries a secret in its query (the onboarding
// page's token; an enrollment's session and invite) without putting it on a
// command line, which every user of the machine can read in
// /proc/PID/cmdline. The address goes into a small page that redirects to
// it, in a file only the user can read, and the opener is given that file.
#pragma once

#include "base/error.h"
#include "platform/launcher.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// How long a redirect file is kept after the opener started: the browser
// it starts must have read it by then (a cold start included).
inline constexpr std::chrono::milliseconds kRedirectFileLifetime{30'000};

// Where redirect files go: $XDG_RUNTIME_DIR when it names, by an absolute
// path, a folder of the user's that nobody else can write; else data_dir.
std::filesystem::path redirect_file_dir(const std::filesystem::path& data_dir);

// A page that goes on to url at once (a refresh, and a link for a browser
// that does not follow it), sending no Referer; url escaped for HTML.
std::string redirect_page(std::string_view url);

// Writes redirect_page(url) to a new file "corvane-open-<16 hex>.html" in
// redirect_file_dir(data_dir), mode 0600, created afresh (never through a
// link, never over a file already there), and opens that file. A detached
// thread removes it after `keep_for`; a failed launch removes it at once;
// remove_redirect_files at the agent's end. Errors: "write redirect file:
// {}" with the system's text ("the agent is ending" after
// remove_redirect_files), or the launcher's error unchanged. Any thread.
Status open_through_redirect_file(Launcher& launcher, std::string_view url, const std::filesystem::path& data_dir,
                                  std::chrono::milliseconds keep_for = kRedirectFileLifetime);

// The agent's end (Quit, the session's end, SIGTERM): removes the redirect
// files of this process that are still there, and refuses new ones from
// then on, so none outlives the process. Any thread.
void remove_redirect_files();

// Start-up, with the lock held: removes the redirect files an earlier run
// left (it was killed before its own removal), in data_dir all of them, in
// redirect_file_dir(data_dir), which the user's other agents may share,
// those last written more than kRedirectFileLifetime ago. Only this user's
// regular files named "corvane-open-<16 hex>.html"; links and all else are
// left alone, and nothing is followed. Failures are passed over.
void sweep_redirect_files(const std::filesystem::path& data_dir);

// An address as the diagnostics print it: without its query and fragment,
// where the secrets travel.
std::string_view address_without_query(std::string_view url);

}  // namespace corvane
