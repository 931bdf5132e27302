/*
 * Tests for append_log_entry, which adds one hash-chained JSON line to a receipts log and returns
 * the entry it wrote. Each test gets a fresh temporary folder with a log path inside it. The
 * fixture helpers build a signed root that varies by one number, read or overwrite the whole file,
 * and render a log line with a chosen seq and entry hash. A typical test seeds the file with
 * write_all and then appends. It then checks the returned seq and prev hash, the exact file bytes
 * after a refused or cut-short append, and the sync calls made.
 */
#include "receipts/receipts_log.h"

#include "base/text.h"
#include "fakes/file_size_limit.h"
#include "fakes/recording_durability.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;

class ReceiptsLog : public ::testing::Test {
 protected:
  // Only the fourth manifest field changes with n, so root(1) and root(2) serialise, and therefore
  // hash, differently while every other field stays fixed.
  static SignedRoot root(uint64_t n) {
    SignedRoot sr;
    sr.manifest = {"receipts.v1", "pk", "2025-03-01", n, std::string(64, 'c'), *parse_rfc3339("2025-03-01T09:00:00Z")};
    sr.signature_b64 = "sig";
    return sr;
  }
  // Binary mode keeps CR LF and invalid bytes exactly as they are on disk, so a comparison with
  // what write_all wrote is byte for byte.
  std::string read_all() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Truncates and replaces the log, so each call sets the whole file; used to seed hand-made
  // content before an append.
  void write_all(const std::string& s) const {
    std::ofstream out(path_, std::ios::binary);
    out << s;
  }
  // The entry hash is taken from the caller and not computed, so a test controls exactly what the
  // next append reads as its previous hash.
  std::string line_with(uint64_t seq, const std::string& hash) const {
    LogEntry e;
    e.seq = seq;
    e.prev_hash_hex = std::string(64, '0');
    e.signed_root = root(1);
    e.entry_hash_hex = hash;
    return log_entry_json(e);
  }

  testing::TempDir dir_{"corvane-log"};
  fs::path path_ = dir_ / "receipts.log";
};

// The first entry of an empty log gets seq 0 and a prev hash of 64 '0' characters; each later
// entry points at the one before.
TEST_F(ReceiptsLog, FirstEntryAndChain) {
  auto first = append_log_entry(path_, root(1));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(first->prev_hash_hex, std::string(64, '0'));
  // A new log's mode is 0666 less the umask: with a mask of 022 that is 0644. umask(022) returns
  // the current mask and sets 022 at the same time, which is why the mask is set again just after.
  EXPECT_EQ((fs::status(path_).permissions() & fs::perms::all), fs::perms(0666) & ~fs::perms(::umask(022) & 0777));
  ::umask(022);

  // Hash input: 8-byte big-endian seq, 32 zero bytes, then the signed root's compact JSON.
  std::string sr_json;
  write_signed_root_json(first->signed_root, sr_json);
  // Seq 0 as eight big-endian bytes plus the 32 decoded prev-hash bytes give 40 zero bytes in a
  // row.
  std::string input(40, '\0');
  input += sr_json;
  EXPECT_EQ(first->entry_hash_hex, hex_encode(sha256(input)));

  auto second = append_log_entry(path_, root(2));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->seq, 1u);
  EXPECT_EQ(second->prev_hash_hex, first->entry_hash_hex);
  // The file holds each entry's JSON followed by one LF, with nothing else.
  EXPECT_EQ(read_all(), log_entry_json(*first) + "\n" + log_entry_json(*second) + "\n");
}

// The hash must cover the signed_root text as it stands in the file, so a verifier can recompute
// it from the line alone without serialising again.
TEST_F(ReceiptsLog, EntryHashRecomputedFromWrittenLine) {
  ASSERT_TRUE(append_log_entry(path_, root(1)).ok());
  auto e = append_log_entry(path_, root(5));
  ASSERT_TRUE(e.ok());
  std::string text = read_all();
  // Skips the first entry's line and keeps only the second.
  std::string line = text.substr(text.find('\n') + 1);
  line.pop_back();
  // The signed_root value exactly as it stands in the line.
  size_t a = line.find("\"signed_root\":") + 14;
  size_t b = line.find(",\"entry_hash_hex\"");
  std::string be(8, '\0');
  // Seq 1 in big-endian is seven zero bytes followed by 0x01.
  be[7] = 1;
  auto prev = hex_decode(e->prev_hash_hex);
  std::string input = be + std::string(prev->begin(), prev->end()) + line.substr(a, b - a);
  EXPECT_EQ(hex_encode(sha256(input)), e->entry_hash_hex);
  // entry_hash_hex is expected as the line's last member.
  EXPECT_NE(line.find("\"entry_hash_hex\":\"" + e->entry_hash_hex + "\"}"), std::string::npos);
}

TEST_F(ReceiptsLog, ReadsLastEntryWhateverTheNumbering) {
  std::string h41(64, 'd');
  // The seqs are repeated (7, 7) and then jump to 41, and the file mixes CR LF, whitespace-only
  // lines and a last line with no LF. The next seq is the last entry's seq plus one, not a count
  // of lines.
  write_all(line_with(7, std::string(64, 'a')) + "\r\n\n   \n" + line_with(7, std::string(64, 'b')) + "\n\t\n" +
            line_with(41, h41));  // CR LF, blank lines, unterminated last line
  auto e = append_log_entry(path_, root(1));
  ASSERT_TRUE(e.ok()) << e.error().message;
  // 41 + 1 = 42, although only three entries come before it.
  EXPECT_EQ(e->seq, 42u);
  EXPECT_EQ(e->prev_hash_hex, h41);
  // The unterminated line was closed before the new entry.
  std::string text = read_all();
  EXPECT_NE(text.find(line_with(41, h41) + "\n" + log_entry_json(*e) + "\n"), std::string::npos);
  // A second append after the repaired ending must parse cleanly and continue at 43.
  auto again = append_log_entry(path_, root(2));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->seq, 43u);
}

TEST_F(ReceiptsLog, EmptyAndBlankLogsStartAtZero) {
  // Empty files, files of LFs and files of whitespace-only lines (one of them with non-ASCII
  // bytes) all count as holding no entries.
  for (const char* content : {"", "\n\n", "  \r\n \xc2\xa0\n"}) {
    write_all(content);
    auto e = append_log_entry(path_, root(1));
    ASSERT_TRUE(e.ok()) << e.error().message;
    EXPECT_EQ(e->seq, 0u);
  }
}

// A malformed last entry makes the append fail before anything is written. Only the start of the
// error message is compared, so the text after it may vary.
TEST_F(ReceiptsLog, BadLinesBlockTheAppendAndWriteNothing) {
  std::string good = line_with(3, std::string(64, 'e'));
  struct Case {
    std::string content;
    std::string msg;
  } cases[] = {
      {good + " x\n", "trailing characters"},
      {"{\"seq\":1}\n", "missing field `prev_hash_hex`"},
      {good + "\n\xff\xfe\n", "stream did not contain valid UTF-8"},
      {line_with(3, "abc") + "\n", "previous entry hash is not valid hex"},
      {line_with(3, std::string(63, 'e') + "g") + "\n", "previous entry hash is not valid hex"},
      // The whole character is quoted, never one byte of it.
      {line_with(3, "e\u00e9" + std::string(61, 'e')) + "\n",
       "previous entry hash is not valid hex: Invalid character '\u00e9' at position 1"},
      {line_with(3, "ee\u4e2d" + std::string(59, 'e')) + "\n",
       "previous entry hash is not valid hex: Invalid character '\u4e2d' at position 2"},
      {"[1,\"00\",[[\"s\",\"p\",\"d\",1,\"r\",\"2025-03-01T09:00:00Z\"],\"sig\"]]\n",
       "invalid length 3, expected struct LogEntry with 4 elements"},
      {"5\n", "invalid type: integer `5`, expected struct LogEntry"},
  };
  for (const auto& c : cases) {
    write_all(c.content);
    auto e = append_log_entry(path_, root(1));
    ASSERT_FALSE(e.ok()) << c.content;
    EXPECT_EQ(e.error().message.substr(0, c.msg.size()), c.msg) << e.error().message;
    // The message stays valid UTF-8 even when it quotes invalid bytes or a multibyte character
    // from the file.
    EXPECT_TRUE(is_valid_utf8(e.error().message)) << e.error().message;
    // The file is byte for byte what the test wrote, so a refused append leaves no partial line.
    EXPECT_EQ(read_all(), c.content);
  }
}

// A timestamp at the top of the RFC 3339 range is written as-is, and an entry appended after it
// still reads it back and chains to it.
TEST_F(ReceiptsLog, AnEntrySignedInTheYear9999ChainsOn) {
  SignedRoot far = root(1);
  far.manifest.anchored_at = *parse_rfc3339("9999-12-31T23:59:59Z");
  auto first = append_log_entry(path_, far);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_NE(read_all().find("\"anchored_at\":\"9999-12-31T23:59:59Z\""), std::string::npos);
  auto next = append_log_entry(path_, root(2));
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->prev_hash_hex, first->entry_hash_hex);
}

TEST_F(ReceiptsLog, ExtraMembersAndShortHashesAreChainedAsTheyStand) {
  std::string line = line_with(0, "0a0b");
  // Inserting right after the opening brace adds an unknown member first; the append must skip it.
  line.insert(1, "\"later\":{\"x\":1},");
  write_all(line + "\n");
  // The short prev hash "0a0b" is not padded or refused. The new entry's hash input is seq 1 as
  // eight bytes, the two decoded bytes 0x0a 0x0b, then the signed root JSON.
  auto e = append_log_entry(path_, root(1));
  ASSERT_TRUE(e.ok()) << e.error().message;
  EXPECT_EQ(e->prev_hash_hex, "0a0b");
  std::string sr_json;
  write_signed_root_json(e->signed_root, sr_json);
  std::string input(8, '\0');
  input[7] = 1;
  input += std::string("\x0a\x0b", 2) + sr_json;
  EXPECT_EQ(e->entry_hash_hex, hex_encode(sha256(input)));
}

TEST_F(ReceiptsLog, AnAppendCutShortLeavesTheLogAsItWasAndTheNextOneChainsOn) {
  ASSERT_TRUE(append_log_entry(path_, root(1)).ok());
  auto second = append_log_entry(path_, root(2));
  ASSERT_TRUE(second.ok());
  const std::string before = read_all();
  // Room for part of the next line only, as on a full disk.
  const std::string failure =
      testing::under_file_size_limit(before.size() + 100, testing::OnFileSizeLimit::fail_the_write, [this] {
        auto e = append_log_entry(path_, root(3));
        // The message is returned from inside the limited scope so it can be compared after the
        // limit is lifted.
        return e.ok() ? std::string("appended") : e.error().message;
      });
  EXPECT_EQ(failure, "File too large");
  EXPECT_EQ(read_all(), before);

  // With the limit gone, the retry takes seq 2 and chains to the second entry, as if the failed
  // attempt never happened.
  auto third = append_log_entry(path_, root(3));
  ASSERT_TRUE(third.ok()) << third.error().message;
  EXPECT_EQ(third->seq, 2u);
  EXPECT_EQ(third->prev_hash_hex, second->entry_hash_hex);
}

// Each entry is on disk when the append returns (and a log it made, with
// its folder): a receipt never points at an entry a power cut can take.
// When that sync fails, the entry is taken back like a write cut short.
TEST_F(ReceiptsLog, TheEntryIsOnDiskBeforeTheAppendReturnsOrItIsTakenBack) {
  testing::RecordingDurability durability;
  ASSERT_TRUE(append_log_entry(path_, root(1), durability).ok());
  EXPECT_EQ(durability.calls(), (std::vector<std::string>{"data " + path_.string(), "dir " + dir_.path().string()}));
  auto second = append_log_entry(path_, root(2), durability);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(durability.calls().size(), 3u) << "the folder is synced only for a new log";
  EXPECT_EQ(durability.calls().back(), "data " + path_.string());

  const std::string before = read_all();
  testing::RecordingDurability failing;
  // Makes the data sync of receipts.log fail. The append must return EIO's message and truncate
  // the line it already wrote.
  failing.fail_data_of = "receipts.log";
  auto failed = append_log_entry(path_, root(3), failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, os_error(EIO).message);
  EXPECT_EQ(read_all(), before);
  auto third = append_log_entry(path_, root(3));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->seq, 2u);
  EXPECT_EQ(third->prev_hash_hex, second->entry_hash_hex);
}

TEST_F(ReceiptsLog, ALogThatIsNotARegularFileIsRefusedWithoutWaiting) {
  const std::string expected = path_.string() + " is not a regular file";
  // Opening a FIFO blocks until the other end is opened, so the log must be refused from its file
  // type alone.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto e = append_log_entry(path_, root(1));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, expected);
  fs::remove(path_);
  // A link to a character device is refused with the same message as the FIFO.
  fs::create_symlink("/dev/zero", path_);
  e = append_log_entry(path_, root(1));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, expected);
}

// Nothing is appended through a link another user could have planted: not
// to the file it names, nor to a new one where it points.
TEST_F(ReceiptsLog, ALinkInTheLogsPlaceIsNeverFollowed) {
  const std::string expected = path_.string() + " is not a regular file";
  const fs::path elsewhere = dir_ / "elsewhere.log";
  ASSERT_TRUE(append_log_entry(elsewhere, root(1)).ok());
  const auto before = fs::file_size(elsewhere);
  // A link to an existing regular log is still refused, and the target's size shows that nothing
  // reached it.
  fs::create_symlink(elsewhere, path_);
  auto e = append_log_entry(path_, root(2));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, expected);
  EXPECT_EQ(fs::file_size(elsewhere), before);

  const fs::path nowhere = dir_ / "nowhere.log";
  fs::remove(path_);
  // A dangling link is refused as well, and its target must not be created.
  fs::create_symlink(nowhere, path_);
  e = append_log_entry(path_, root(1));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, expected);
  EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(ReceiptsLog, UnreadableLogIsAnError) {
  // Only failure is checked here; no message is asserted.
  fs::create_directories(path_);  // a folder where the file should be
  auto e = append_log_entry(path_, root(1));
  EXPECT_FALSE(e.ok());
}

}  // namespace
}  // namespace corvane
