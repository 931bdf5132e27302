/*
 * Tests load_or_create_signing_key. A missing key file is created with mode 0600 as the base64
 * form of a 32-byte seed with no line end; an existing one is reloaded and never rewritten.
 * Surrounding white space is accepted, while bad base64, wrong lengths, invalid UTF-8, files that
 * are not regular and files over 4096 bytes fail with fixed messages. An interrupted first write,
 * by a failed write or by a child killed with SIGXFSZ, must leave neither the key nor its .tmp
 * file behind.
 */
#include "agent/signing_key.h"

#include "agent/data_paths.h"
#include "agent/temp_home.h"
#include "fakes/file_size_limit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using TempDir = corvane::testing::TempHome;
using corvane::testing::slurp;

// RFC 8032, test 1.
constexpr std::string_view kSeedB64 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
// The public key expected from the seed above, as public_key_b64 prints it.
constexpr std::string_view kPublicB64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

TEST(SigningKey, FirstStartCreatesA0600KeyThatReloadsToTheSameIdentity) {
  TempDir dir;
  fs::path path = dir.path() / "signing.key";
  // Under umask 022 a default create would give 0644, so a 0600 result shows the mode is set by
  // the key code itself.
  mode_t old = umask(022);
  auto created = load_or_create_signing_key(path);
  umask(old);
  ASSERT_TRUE(created.ok()) << created.error().display_chain();
  std::string text = slurp(path);
  // 32 bytes encode to ceil(32/3)·4 = 44 base64 characters, ending in one '=' of padding.
  EXPECT_EQ(text.size(), 44u);  // no line end
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(base64_decode(text)->size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string pub = public_key_b64(*created);
  EXPECT_EQ(pub.size(), 44u);
  auto reloaded = load_or_create_signing_key(path);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(public_key_b64(*reloaded), pub);
  EXPECT_EQ(slurp(path), text);  // never rewritten

  fs::remove(path);  // a deleted key gives a new identity
  auto fresh = load_or_create_signing_key(path);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(public_key_b64(*fresh), pub);
}

TEST(SigningKey, StoredKeysLoadOrFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // nullptr: loads as the RFC 8032 key
    bool has_cause;
  } cases[] = {
      {"exact", std::string(kSeedB64), nullptr, false},
      {"line end", std::string(kSeedB64) + "\n", nullptr, false},
      {"CR LF and blanks", "  " + std::string(kSeedB64) + " \r\n", nullptr, false},
      {"no-break space", "\u00a0" + std::string(kSeedB64) + "\u2003", nullptr, false},
      {"padding missing", std::string(kSeedB64.substr(0, 43)), "decode signing.key", true},
      {"not base64", "!!!!", "decode signing.key", true},
      {"31 bytes", "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyufw==", "signing.key is not a 32-byte seed", false},
      {"33 bytes", "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2B4", "signing.key is not a 32-byte seed", false},
      {"empty", "", "signing.key is not a 32-byte seed", false},
      {"not UTF-8", "\xff" + std::string(kSeedB64), "read signing.key", true},
  };
  // Each case gets its own folder, and its content is written as raw bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.path() / "signing.key";
    std::ofstream(path, std::ios::binary) << c.content;
    auto key = load_or_create_signing_key(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(key.ok()) << key.error().display_chain();
      EXPECT_EQ(public_key_b64(*key), kPublicB64);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().message, c.error);
      // Decode and read failures wrap an underlying error as a cause; the length check is a single
      // message without one.
      EXPECT_EQ(!key.error().causes.empty(), c.has_cause) << key.error().display_chain();
    }
    EXPECT_EQ(slurp(path), c.content);  // a bad key is never replaced
  }
}

TEST(SigningKey, AnInterruptedFirstStartLeavesNoKeyAndTheNextStartMakesOne) {
  using testing::OnFileSizeLimit;
  // 10 bytes of the 44 fit: a full disk, or a crash in the middle of the write.
  const std::pair<OnFileSizeLimit, std::string> cases[] = {
      {OnFileSizeLimit::fail_the_write, "File too large"},
      {OnFileSizeLimit::kill_the_child, "killed by signal " + std::to_string(SIGXFSZ)},
  };
  // Each mode runs in a fresh folder, so a leftover from one cannot affect the next.
  for (const auto& [mode, outcome] : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "signing.key";
    // The lambda runs under a 10-byte limit and returns its result text. In kill mode the outcome
    // text is the child's signal, not a message from the code under test.
    EXPECT_EQ(testing::under_file_size_limit(10, mode,
                                             [&path] {
                                               auto key = load_or_create_signing_key(path);
                                               return key.ok() ? std::string("created") : key.error().display_chain();
                                             }),
              outcome);
    // No partial key is left; otherwise the next start would try to load it as a bad key.
    EXPECT_FALSE(fs::exists(path));
    auto key = load_or_create_signing_key(path);
    ASSERT_TRUE(key.ok()) << key.error().display_chain();
    EXPECT_EQ(slurp(path).size(), 44u);
    // The retried creation also leaves no temporary file beside the key.
    EXPECT_FALSE(fs::exists(dir.path() / "signing.key.tmp"));
  }
}

TEST(SigningKey, AKeyThatIsNoRegularFileOrTooLargeFailsToReadWithoutWaiting) {
  TempDir dir;
  const fs::path path = dir.path() / "signing.key";
  const std::string not_regular = "read signing.key: " + path.string() + " is not a regular file";
  // A FIFO with no writer would block a read; it is rejected as not a regular file.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto key = load_or_create_signing_key(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().display_chain(), not_regular);

  fs::remove(path);
  // A symlink to a device is rejected with the same text, even though a read through it would
  // never end.
  fs::create_symlink("/dev/zero", path);
  key = load_or_create_signing_key(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().display_chain(), not_regular);

  fs::remove(path);
  // The seed and 5000 spaces come to over 4096 bytes; the file is refused even though the trimmed
  // text would be a valid key.
  std::ofstream(path, std::ios::binary) << std::string(kSeedB64) << std::string(5000, ' ');
  key = load_or_create_signing_key(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().display_chain(), "read signing.key: " + path.string() + " is larger than 4096 bytes");
}

TEST(SigningKey, ReadAndWriteFailuresAreFatal) {
  TempDir dir;
  // A folder at the key's path fails as a read, not as a missing key to create.
  fs::create_directory(dir.path() / "signing.key");  // exists, but cannot be read as a file
  auto unreadable = load_or_create_signing_key(dir.path() / "signing.key");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().display_chain(), "read signing.key: Is a directory");

  // A missing parent folder fails the create with the bare system text.
  auto unwritable = load_or_create_signing_key(dir.path() / "missing" / "signing.key");
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().display_chain(), "No such file or directory");
}

}  // namespace
}  // namespace corvane
