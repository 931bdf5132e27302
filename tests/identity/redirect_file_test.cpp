#include "identity/redirect_file.h"

#include "fakes/fake_launcher.h"
#include "identity_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Opens as a browser would: the file is read at once.
class ReadingLauncher : public Launcher {
 public:
  Status open(std::string_view target) override {
    target_ = std::string(target);
    struct stat st {};
    mode_ = ::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0;
    page_ = testing::read_file(target_);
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
    testing::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir ? c.runtime_dir->c_str() : nullptr);
    EXPECT_EQ(redirect_file_dir(data.path()), c.expected);
  }
}

// The opener is given a file only the user can read, whatever the umask,
// that leads to the address; the address is on no command line.
TEST(RedirectFile, OpensAPrivatePageThatLeadsToTheAddressAndRemovesIt) {
  testing::ScopedRuntimeDir runtime;
  testing::TempDir data("corvane-data");
  const std::string url = "http://127.0.0.1:8/?t=secret&x=\"<'>";
  const mode_t old_mask = ::umask(0);
  ReadingLauncher launcher;
  ASSERT_TRUE(open_through_redirect_file(launcher, url, data.path(), 200ms).ok());
  ::umask(old_mask);

  EXPECT_EQ(fs::path(launcher.target_).parent_path(), runtime.path());
  EXPECT_THAT(fs::path(launcher.target_).filename().string(),
              ::testing::MatchesRegex("corvane-open-[0-9a-f]{16}\\.html"));
  EXPECT_THAT(launcher.target_, ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(launcher.mode_, 0600u);
  EXPECT_EQ(testing::redirect_target(launcher.page_), url);
  EXPECT_THAT(launcher.page_, HasSubstr("content=\"0;url=http://127.0.0.1:8/?t=secret&amp;x=&quot;&lt;&#39;&gt;\""));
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

  testing::ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
  testing::FakeLauncher never;
  EXPECT_EQ(open_through_redirect_file(never, "http://x/", data / "missing").error().message,
            "write redirect file: No such file or directory");
  EXPECT_TRUE(never.opened.empty());
}

TEST(AddressWithoutQuery, KeepsSchemeHostPortAndPath) {
  EXPECT_EQ(address_without_query("http://127.0.0.1:4/?t=abc"), "http://127.0.0.1:4/");
  EXPECT_EQ(address_without_query("https://e.example/enroll/start?pubkey=a&session_id=b"),
            "https://e.example/enroll/start");
  EXPECT_EQ(address_without_query("https://e.example/p#frag"), "https://e.example/p");
  EXPECT_EQ(address_without_query("https://e.example/p"), "https://e.example/p");
}

}  // namespace
}  // namespace corvane
