/*
 * Unit tests for the redirect-file helpers. They cover choosing a folder for the page, writing a
 * private HTML page that forwards to an address, handing that page to a Launcher, and removing it
 * after a delay, on a failed launch or at the agent's end. They also cover the sweep of leftovers
 * at start and stripping an address for display. ReadingLauncher takes in the page at the moment
 * it is opened, as a browser would, so mode and content can be checked before the delayed removal.
 * Each case sets XDG_RUNTIME_DIR through scoped helpers, so the variable is restored between
 * cases.
 */
#include "identity/redirect_file.h"

#include "fakes/fake_launcher.h"
#include "identity_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Opens as a browser would: the file is read at once.
class ReadingLauncher : public Launcher {
 public:
  // Records the path, the mode and the content at call time, because open_through_redirect_file
  // removes the page later on its own.
  Status open(std::string_view target) override {
    target_ = std::string(target);
    struct stat st {};
    // lstat does not follow links, so a link or any non-regular file gives mode 0. Masking with
    // 07777 keeps the permission and special bits, so 0600 compares exactly.
    mode_ = ::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0;
    page_ = testing::read_file(target_);
    // The failure comes after the read, so FailuresLeaveNoFile checks the removal of a file that
    // really was written.
    if (fail) return Error("No such file or directory");
    return ok_status();
  }
  std::string target_, page_;
  unsigned mode_ = 0;
  bool fail = false;
};

TEST(RedirectFile, GoesToAPrivateRuntimeFolderElseTheDataFolder) {
  testing::TempDir data("corvane-data"), runtime("corvane-runtime");
  const fs::path shared = runtime / "shared", not_a_folder = runtime / "file";
  fs::create_directories(shared);
  // World-writable (0777), so the "others may write it" case must fall back to the data folder.
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  testing::write_file(not_a_folder, "x");
  struct Case {
    const char* name;
    std::optional<std::string> runtime_dir;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"private runtime folder", runtime.path().string(), runtime.path()},
      {"unset", std::nullopt, data.path()},
      {"relative", "run/user", data.path()},
      {"others may write it", shared.string(), data.path()},
      {"not a folder", not_a_folder.string(), data.path()},
      {"missing", (runtime / "missing").string(), data.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null value unsets the variable, which gives the "unset" case.
    testing::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir ? c.runtime_dir->c_str() : nullptr);
    EXPECT_EQ(redirect_file_dir(data.path()), c.expected);
  }
}

// The opener is given a file only the user can read, whatever the umask,
// that leads to the address; the address is on no command line.
TEST(RedirectFile, OpensAPrivatePageThatLeadsToTheAddressAndRemovesIt) {
  testing::ScopedRuntimeDir runtime;
  testing::TempDir data("corvane-data");
  // The ampersand, quote, angle brackets and apostrophe test the HTML escaping checked below: &
  // becomes &amp;, " becomes &quot;, < becomes &lt;, ' becomes &#39; and > becomes &gt;.
  const std::string url = "http://127.0.0.1:8/?t=secret&x=\"<'>";
  // With a umask of 0, a 0600 result shows the code sets the mode itself rather than relying on
  // the umask.
  const mode_t old_mask = ::umask(0);
  ReadingLauncher launcher;
  // The last argument is the delay before removal. The loop below waits up to 3 s (300 × 10 ms)
  // for the page to go.
  ASSERT_TRUE(open_through_redirect_file(launcher, url, data.path(), 200ms).ok());
  ::umask(old_mask);

  EXPECT_EQ(fs::path(launcher.target_).parent_path(), runtime.path());
  EXPECT_THAT(fs::path(launcher.target_).filename().string(),
              ::testing::MatchesRegex("corvane-open-[0-9a-f]{16}\\.html"));
  // Only the file path reaches the launcher, so the token must not appear in it.
  EXPECT_THAT(launcher.target_, ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(launcher.mode_, 0600u);
  EXPECT_EQ(testing::redirect_target(launcher.page_), url);
  EXPECT_THAT(launcher.page_, HasSubstr("content=\"0;url=http://127.0.0.1:8/?t=secret&amp;x=&quot;&lt;&#39;&gt;\""));
  // The no-referrer meta tag keeps the browser from sending the page's address on as a Referer.
  EXPECT_THAT(launcher.page_, HasSubstr("<meta name=\"referrer\" content=\"no-referrer\">"));

  for (int i = 0; i < 300 && fs::exists(launcher.target_); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(launcher.target_)) << "removed once the browser has had time to read it";
}

TEST(RedirectFile, FailuresLeaveNoFile) {
  testing::ScopedRuntimeDir runtime;
  testing::TempDir data("corvane-data");
  ReadingLauncher launcher;
  launcher.fail = true;
  EXPECT_EQ(open_through_redirect_file(launcher, "http://x/", data.path()).error().message,
            "No such file or directory");
  EXPECT_TRUE(fs::is_empty(runtime.path())) << "a failed launch removes the file at once";

  // With no runtime folder and a data folder that does not exist, writing fails before any launch.
  // The error gets the "write redirect file: " prefix.
  testing::ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
  testing::FakeLauncher never;
  EXPECT_EQ(open_through_redirect_file(never, "http://x/", data / "missing").error().message,
            "write redirect file: No such file or directory");
  EXPECT_TRUE(never.opened.empty());
}

// Written `age` ago.
void plant(const fs::path& path, std::chrono::seconds age) {
  // Back-dates the modification time, so the sweep's age rule can be tested without waiting.
  testing::write_file(path, "<!doctype html>");
  const auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(path, when);
}

// What a run that was killed left is removed at the next start; a user's
// files, links and what the user's other agents have open are not.
TEST(RedirectFile, TheSweepAtStartTakesOnlyLeftoversOfTheAgentsOwn) {
  testing::ScopedRuntimeDir runtime;
  testing::TempDir data("corvane-data");
  const fs::path notes = data / "notes.html";
  testing::write_file(notes, "my notes");
  const std::string ours = "corvane-open-0123456789abcdef.html";
  struct Entry {
    const char* name;
    fs::path path;
    std::function<void(const fs::path&)> make;
    bool stays;
  };
  // file(age) returns a maker that plants a page of that age, so entries differ only in age.
  const auto file = [](std::chrono::seconds age) { return [age](const fs::path& p) { plant(p, age); }; };
  const std::vector<Entry> entries = {
      {"a leftover in the data folder, however new", data / ours, file(0s), false},
      {"an old leftover in the runtime folder", runtime.path() / ours, file(31s), false},
      {"a new one in the runtime folder: another agent's, maybe", runtime.path() / "corvane-open-fedcba9876543210.html",
       file(1s), true},
      {"capital hex", data / "corvane-open-0123456789ABCDEF.html", file(60s), true},
      {"another name", data / "corvane-open-notes.html", file(60s), true},
      {"a longer name", data / (ours + ".bak"), file(60s), true},
      {"a link by the name", data / "corvane-open-1111111111111111.html",
       [&](const fs::path& p) { fs::create_symlink(notes, p); }, true},
      {"a folder by the name", data / "corvane-open-2222222222222222.html",
       [](const fs::path& p) { fs::create_directory(p); }, true},
      {"another user's file", runtime.path() / "corvane-open-3333333333333333.html",
       [](const fs::path& p) {
         plant(p, 60s);
         // This entry needs root: the chown to 65534 must succeed for the ownership check to mean
         // anything.
         EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "chown needs root";
       },
       true},
  };
  for (const auto& e : entries) e.make(e.path);
  sweep_redirect_files(data.path());
  // symlink_status checks the link itself, not its target, so a kept link counts even if notes
  // were gone.
  for (const auto& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(e.path)), e.stays) << e.name;
  EXPECT_EQ(testing::read_file(notes), "my notes");
}

// The agent's end takes its pages with it, read by a browser or not, and no
// page is written after it.
TEST(RedirectFile, TheAgentsEndRemovesItsPagesAndRefusesNewOnes) {
  testing::ScopedRuntimeDir runtime;
  testing::TempDir data("corvane-data");
  // Forked as it stands, so the child writes into these folders, and its end
  // is not this process's.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Under the fast style the child runs this block directly and writes into the same temporary
  // folders. Exit codes 2 to 5 name the step that failed.
  EXPECT_EXIT(
      {
        testing::FakeLauncher launcher;
        if (!open_through_redirect_file(launcher, "http://127.0.0.1:8/?t=a", data.path(), 1h).ok()) std::_Exit(2);
        if (!open_through_redirect_file(launcher, "http://127.0.0.1:8/?t=b", data.path(), 1h).ok()) std::_Exit(3);
        if (fs::is_empty(runtime.path())) std::_Exit(4);
        remove_redirect_files();
        auto late = open_through_redirect_file(launcher, "http://127.0.0.1:8/?t=c", data.path());
        std::_Exit(!late.ok() && late.error().message == "write redirect file: the agent is ending" ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  // Both pages had an hour left, so their absence here shows that remove_redirect_files took them
  // early. The data folder stays empty because the runtime folder was used.
  EXPECT_TRUE(fs::is_empty(runtime.path()));
  EXPECT_TRUE(fs::is_empty(data.path()));
}

// address_without_query drops the query and the fragment, keeping only scheme, host, port and
// path.
TEST(AddressWithoutQuery, KeepsSchemeHostPortAndPath) {
  EXPECT_EQ(address_without_query("http://127.0.0.1:4/?t=abc"), "http://127.0.0.1:4/");
  EXPECT_EQ(address_without_query("https://e.example/enroll/start?pubkey=a&session_id=b"),
            "https://e.example/enroll/start");
  EXPECT_EQ(address_without_query("https://e.example/p#frag"), "https://e.example/p");
  EXPECT_EQ(address_without_query("https://e.example/p"), "https://e.example/p");
}

}  // namespace
}  // namespace corvane
