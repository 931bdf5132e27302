// Receipt issuing: the document selection, and whole receipts written to a
// temporary folder and read back as a verifier would.
#include "agent/receipt_issuing.h"

#include "agent/loop_tick.h"
#include "agent/temp_home.h"
#include "agent/test_agent_state.h"
#include "base/json_read.h"
#include "base/json_value.h"
#include "fakes/fake_desktop.h"
#include "fakes/fake_launcher.h"
#include "fakes/fake_platform.h"
#include "fakes/file_size_limit.h"
#include "fakes/manual_clock.h"
#include "fakes/recording_durability.h"
#include "receipts/manifest.h"
#include "receipts/merkle.h"
#include "receipts/receipt.h"
#include "receipts/receipts_log.h"
#include "render/embed.h"
#include "render/pdf_probe.h"
#include "render/receipt_fixture.h"
#include "render/receipt_pdf.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

// Builds an event at the given time of day on one fixed day, written as a UTC string with a Z
// suffix and passed to testing::at.
Event at(std::string_view hms, EventKind kind) {
  return Event{testing::at(fmt::format("2026-03-04T{}Z", hms)), std::move(kind)};
}
// These helpers fix every field the selection cases do not vary: copies and pastes carry 10, saves
// a 64-character string of 'a' with the docx extension, and pastes name the same app.
Event copy(std::string_view hms, std::string source) { return at(hms, ContentCopied{std::move(source), 10}); }
Event save(std::string_view hms, std::string basename) {
  return at(hms, FileSave{std::string(64, 'a'), "docx", std::move(basename)});
}
// Source, age and window title are each optional. The cases use source and age to relate a paste
// to an earlier copy, and the title to relate it to a document.
Event paste(std::string_view hms, std::optional<std::string> source, std::optional<uint32_t> age,
            std::optional<std::string> title) {
  return at(hms, ContentPasted{std::move(source), age, "Word", std::move(title), 10});
}

// Returns, in index order, the indices that event_matches_document accepts for the document's
// selection. A failed selection is recorded as a test failure and yields an empty list, so the
// case then fails on its list too.
std::vector<size_t> disclosed(const std::vector<Event>& events, std::string_view document) {
  auto sel = select_document(events, document);
  EXPECT_TRUE(sel.ok()) << sel.error().message;
  std::vector<size_t> out;
  if (!sel) return out;
  for (size_t i = 0; i < events.size(); ++i)
    if (event_matches_document(*sel, i, events[i])) out.push_back(i);
  return out;
}

TEST(ContainsIgnoreCase, LowerCasesTheTextOnly) {
  // Only the text is lower-cased, and beyond ASCII too: an accented capital matches its lower-case
  // needle. An empty needle matches nothing, not even an empty text.
  EXPECT_TRUE(contains_ignore_case("Brief \u2014 Word", "brief"));
  EXPECT_TRUE(contains_ignore_case("\u00c9COLE notes", "\u00e9cole"));
  EXPECT_TRUE(contains_ignore_case("abc", "abc"));
  EXPECT_FALSE(contains_ignore_case("ab", "abc"));
  EXPECT_FALSE(contains_ignore_case("abc", ""));
  EXPECT_FALSE(contains_ignore_case("", ""));
  EXPECT_FALSE(contains_ignore_case("ABC", "ABC")) << "the needle is taken as already lower-case";
}

// One row per scenario. disclosed holds the expected indices in ascending order, because
// ElementsAreArray compares order as well as values.
struct SelectionCase {
  std::string_view name;
  std::vector<Event> events;
  std::string_view document;
  std::vector<size_t> disclosed;
};

// First case traced: Brief.docx is saved at 09:00 (index 1) and 11:00 (index 4), and the later
// save is the anchor. The window runs after 09:00 up to 11:00 by time, so the copy at 10:00 (2),
// the paste at 10:15 (3) and the copy at 10:30 (6, listed last) join the anchor. The 08:00 and
// 11:30 copies and the first save fall out.
TEST(DocumentSelection, DisclosesTheEventsOfTheDocument) {
  // With one save, the window opens at the time of the first listed event, so a copy listed last
  // but stamped a millisecond earlier is left out. In the pasted case, the copy at 11:59:39 from
  // the pasted source precedes the 12:00 paste into another window by 21 s against an age of 20
  // and is dropped, as is that paste. The 11:59:36.5 copy and the other source stay. In the last
  // case the key is trimmed, and the app focus event is disclosed while other saves are not.
  const SelectionCase cases[] = {
      {"two saves: after the previous save up to the anchor, by time",
       {copy("08:00:00", "Safari"), save("09:00:00", "Brief.docx"), copy("10:00:00", "Safari"),
        paste("10:15:00", {}, {}, {}), save("11:00:00", "Brief.docx"), copy("11:30:00", "Safari"),
        copy("10:30:00", "Safari")},
       "Brief.docx",
       {2, 3, 4, 6}},
      {"extension and case ignored: a later brief.PDF is the anchor",
       {save("09:00:00", "Brief.docx"), copy("09:30:00", "Safari"), save("10:00:00", "brief.PDF")},
       "Brief.docx",
       {1, 2}},
      {"one save: from the session's first event, inclusive",
       {copy("08:00:00", "Safari"), save("11:00:00", "Brief.docx"), copy("07:59:59.999", "Safari")},
       "Brief.docx",
       {0, 1}},
      {"same-timestamp saves: the window is empty, the anchor alone",
       {copy("10:00:00", "Safari"), save("11:00:00", "Brief.docx"), save("11:00:00", "Brief.docx"),
        copy("11:00:00", "Safari")},
       "Brief.docx",
       {2}},
      {"copy pasted into another document 21 s before is left out, 23.5 s and another source stay",
       {copy("11:59:36.5", "claude.ai"), copy("11:59:39", "chatgpt.com"), copy("11:59:39", "claude.ai"),
        paste("12:00:00", "claude.ai", 20, "Notes \u2014 Other"), save("12:00:05", "Brief.docx")},
       "Brief.docx",
       {0, 1, 4}},
      {"paste into a window titled with the key, in any case: paste and copy disclosed",
       {copy("11:59:39", "claude.ai"), paste("12:00:00", "claude.ai", 20, "BRIEF.docx \u2014 Word"),
        save("12:00:05", "Brief.docx")},
       "brief.docx",
       {0, 1, 2}},
      {"other files and blank basenames are neither anchor nor disclosed",
       {save("09:00:00", "other.txt"), save("09:30:00", " "), at("09:40:00", AppFocus{"com.apple.TextEdit"}),
        save("10:00:00", "Brief.docx"), save("10:30:00", "")},
       "  Brief.DOCX ",
       {2, 3}},
  };
  // Each row is checked on its own and labelled by name, so one failing scenario does not hide the
  // rest.
  for (const auto& c : cases) {
    EXPECT_THAT(disclosed(c.events, c.document), ElementsAreArray(c.disclosed)) << c.name;
  }
}

TEST(DocumentSelection, BlankOrUnsavedNamesFail) {
  const std::vector<Event> events = {save("09:00:00", "Brief.docx"), save("09:30:00", "   ")};
  // A blank or tab-only name fails like a never-saved one, even though the session holds a save
  // whose basename is blank. The message repeats the name exactly as given, untrimmed.
  for (std::string_view name : {"   ", "", "Memo.docx", "\t"}) {
    auto sel = select_document(events, name);
    ASSERT_FALSE(sel.ok()) << name;
    EXPECT_EQ(sel.error().message, fmt::format("no events for {} \u2014 has it been saved this session?", name));
  }
}

SigningKey test_key() {
  std::array<uint8_t, 32> seed{};
  // The seed is the bytes 1 to 32, so every run derives the same key and the same signatures.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);
  return SigningKey::from_seed(seed);
}

// Valid through 2026.
IdentityCertificate test_identity() {
  IdentityCertificate c;
  c.claim.schema = "identity.v1";
  c.claim.subject = {"Ada Lovelace", "ada@example.org", "Example LLP", "SRA-123"};
  // The subject's key is the test signing key's public key, the one key_ signs with below.
  c.claim.public_key_b64 = base64_encode(test_key().public_key());
  c.claim.issuer = "enroll";
  c.claim.issuer_pubkey_b64 = "aXNzdWVy";
  c.claim.enrollment_method = "email";
  // The validity bounds are fixed rather than read from the clock, so they cover date_ in
  // IssuingTest whatever day the tests run.
  c.claim.issued_at = testing::at("2026-01-01T00:00:00Z");
  c.claim.expires_at = testing::at("2027-01-01T00:00:00Z");
  c.issuer_signature_b64 = "c2ln";
  return c;
}

// Each test gets its own TempDir. The log sits at its top, and receipts go to Desktop/new beneath
// it, which the fixture does not create.
class IssuingTest : public ::testing::Test {
 protected:
  // Runs the menu action and returns its standard-error output.
  std::string issue(const std::vector<Event>& events, const std::optional<std::string>& document) {
    ::testing::internal::CaptureStderr();
    // All inputs are fixture members, so successive calls in one test share a log, a folder and a
    // launcher. The outcome is read from the captured standard error.
    issue_receipt_action(events, key_, log_, identity_, out_, document, date_, launcher_);
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<std::string> log_lines() const {
    // The log is read again on each call. Every issued receipt appends one line, so the size
    // counts the log's entries.
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<fs::path> receipt_files() const {
    std::vector<fs::path> files;
    // The walk is recursive over the whole TempDir, so it also reaches receipts under redirected
    // output folders. Names must start with the visible prefix, so dot-prefixed temporaries are
    // not counted.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("Corvane-receipt-")) files.push_back(e.path());
    return files;
  }

  // Checks what a verifier checks and returns the receipt JSON's value:
  // the JSON cut out of the file, the signature over the manifest, the
  // signed root against the log's last entry, every proof against the root.
  JsonValue verify_receipt_file(const fs::path& pdf) {
    const std::string json = testing::cut_receipt_json(testing::read_file(pdf));
    auto receipt = parse_json_value(json);
    // Failures are recorded with EXPECT, and an empty value is returned instead of stopping,
    // because gtest's ASSERT macros only work in functions returning void.
    EXPECT_TRUE(receipt.ok());
    if (!receipt) return {};
    // The root is compared with the log's last entry, so pdf must be the receipt of the most
    // recent issue.
    auto entry = parse_log_entry(log_lines().back());
    EXPECT_TRUE(entry.ok());
    if (!entry) return {};
    const SignedRoot& sr = entry->signed_root;
    std::string sr_json;
    // The entry's root is written out and compared as text with the receipt's member in compact
    // form, so any byte difference fails.
    write_signed_root_json(sr, sr_json);
    EXPECT_EQ(to_compact_json(*receipt->find("signed_root")), sr_json);
    auto sig = base64_decode(sr.signature_b64);
    auto pub = base64_decode(sr.manifest.practitioner_pubkey_b64);
    EXPECT_TRUE(sig.ok() && pub.ok());
    EXPECT_TRUE(ed25519_verify(*pub, as_bytes(manifest_canonical_bytes(sr.manifest)), *sig));
    // The receipt names its log entry by the entry's hash, which links the file to one line of the
    // log.
    EXPECT_EQ(receipt->find("log_entry_hash_hex")->as_string(), entry->entry_hash_hex);

    for (const JsonValue& proof : receipt->find("events")->items()) {
      auto bytes = base64_decode(proof.find("canonical_bytes_b64")->as_string());
      EXPECT_TRUE(bytes.ok());
      // A field that fails to decode skips only its own proof, after the failure is recorded; the
      // remaining proofs are still checked.
      if (!bytes) continue;
      const std::string text(bytes->begin(), bytes->end());
      EXPECT_EQ(text, to_compact_json(*proof.find("event")));
      const Hash32 digest = sha256(*bytes);
      EXPECT_EQ(proof.find("leaf_hash_hex")->as_string(), hex_encode(digest));
      std::vector<ProofStep> path;
      for (const JsonValue& step : proof.find("path")->items()) {
        auto sibling = hex_decode(step.items()[0].as_string());
        ProofStep s{};
        std::copy_n(sibling->begin(), 32, s.sibling.begin());
        s.sibling_on_right = step.items()[1].as_bool();
        path.push_back(s);
      }
      EXPECT_EQ(hex_encode(merkle_root_from_proof(digest, path)), sr.manifest.merkle_root_hex);
    }
    // The parsed value is handed back so callers can check other members, such as matter_reference
    // and coverage.
    return std::move(*receipt);
  }

  // dir_ is declared first because members are initialised in declaration order, and log_ and out_
  // are built from it.
  testing::TempDir dir_;
  SigningKey key_ = test_key();
  IdentityCertificate identity_ = test_identity();
  fs::path log_ = dir_ / "receipts.log";
  fs::path out_ = dir_ / "Desktop" / "new";
  // date_ is the receipt's day. The whole-day test shows it becomes the manifest date and the
  // matter reference, even though the events fall on the day before.
  LocalDate date_{2026, 3, 5};
  // Records each path it is asked to open in opened; with fail set, it cannot start.
  testing::FakeLauncher launcher_;
};

TEST_F(IssuingTest, WholeDayReceipt) {
  // There are five events of different kinds and no document, so every event is disclosed and the
  // manifest counts the same five.
  const std::vector<Event> events = {copy("09:00:00", "claude.ai"), paste("09:00:10", "claude.ai", 10, "Memo"),
                                     save("09:05:00", "Memo.docx"), at("09:10:00", AiToolUse{"assistant", 1, 2}),
                                     at("09:20:00", CoverageGap{testing::at("2026-03-04T09:11:00Z"),
                                                                testing::at("2026-03-04T09:19:00Z"),
                                                                "machine asleep or suspended",
                                                                {"Memo.docx"}})};
  const std::string err = issue(events, std::nullopt);

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  auto entry = parse_log_entry(lines[0]);
  ASSERT_TRUE(entry.ok());
  // The short code is a dashed form of the entry hash. With its dashes removed it has 12
  // characters and names the file.
  const std::string code = format_short_code(entry->entry_hash_hex);
  std::string bare = code;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  const fs::path pdf = out_ / fmt::format("Corvane-receipt-{}.pdf", bare);
  // The line gives log_seq 0 for a new log's first entry, the dashed code, the disclosed count
  // and, after an arrow, the full path.
  EXPECT_EQ(err, fmt::format("[corvane-agent] receipt issued: log_seq=0 fingerprint={} (5 events) \u2192 {}\n", code,
                             pdf.string()));
  EXPECT_THAT(launcher_.opened, ElementsAreArray({pdf.string()}));
  ASSERT_TRUE(fs::exists(pdf));
  EXPECT_EQ(bare.size(), 12u);

  const JsonValue receipt = verify_receipt_file(pdf);
  EXPECT_EQ(receipt.find("matter_reference")->as_string(), "Corvane agent session \u2014 2026-03-05");
  // Both identifiers come from the log entry's hash: the file name from the short code, and
  // receipt_id from the hash's first 16 hex digits.
  EXPECT_EQ(receipt.find("receipt_id")->as_string(), "rcpt_" + entry->entry_hash_hex.substr(0, 16));
  EXPECT_EQ(entry->signed_root.manifest.date, "2026-03-05");
  EXPECT_EQ(entry->signed_root.manifest.event_count, 5u);
  EXPECT_EQ(entry->signed_root.manifest.practitioner_pubkey_b64, base64_encode(key_.public_key()));
  EXPECT_EQ(receipt.find("events")->items().size(), 5u);
  std::string identity_json;
  write_identity_certificate_json(identity_, identity_json);
  // The embedded identity must equal the fixture's certificate, byte for byte in compact form.
  EXPECT_EQ(to_compact_json(*receipt.find("identity")), identity_json);
  // A whole-day receipt counts every gap as material.
  EXPECT_EQ(receipt.find("coverage")->find("state")->as_string(), "partial");
}

// Trace: 20 copies, the save at 09:00, 5 pastes, the anchor save at 11:00, then copies up to 40.
// Only the 5 pastes and the anchor are disclosed, which makes 6, yet the manifest counts all 40.
// The tree spans the whole session, and the receipt proves six leaves of it.
TEST_F(IssuingTest, DocumentReceiptCommitsToTheWholeSession) {
  std::vector<Event> events;
  for (int i = 0; i < 20; ++i) events.push_back(copy(fmt::format("08:{:02}:00", i), "Safari"));
  events.push_back(save("09:00:00", "Brief.docx"));
  for (int i = 0; i < 5; ++i) events.push_back(paste(fmt::format("10:{:02}:00", i), {}, {}, {}));
  events.push_back(save("11:00:00", "Brief.docx"));
  while (events.size() < 40) events.push_back(copy("12:00:00", "Safari"));
  // The receipt is still written and logged when the launcher fails, so the file is found by
  // listing the folder rather than through opened.
  launcher_.fail = true;

  // The trailing space is kept in the stderr line and the matter reference, yet selection still
  // finds the save, as the trimming case above shows.
  const std::string err = issue(events, "Brief.docx ");

  auto entry = parse_log_entry(log_lines().back());
  ASSERT_TRUE(entry.ok());
  const auto files = receipt_files();
  ASSERT_EQ(files.size(), 1u);
  // A launcher that cannot start adds no line.
  EXPECT_EQ(err, fmt::format("[corvane-agent] receipt issued for Brief.docx : log_seq=0 fingerprint={} (6 events) "
                             "\u2192 {}\n",
                             format_short_code(entry->entry_hash_hex), files[0].string()));
  EXPECT_EQ(entry->signed_root.manifest.event_count, 40u);
  const JsonValue receipt = verify_receipt_file(files[0]);
  EXPECT_EQ(receipt.find("events")->items().size(), 6u);
  EXPECT_EQ(receipt.find("matter_reference")->as_string(), "Brief.docx ");
  // No event here is a CoverageGap, and coverage is reported as full.
  EXPECT_EQ(receipt.find("coverage")->find("state")->as_string(), "full");
}

TEST_F(IssuingTest, ASecondReceiptChainsOnAndGetsItsOwnFile) {
  const std::vector<Event> events = {copy("09:00:00", "Safari")};
  // Issuing the same events twice appends a second entry. Its file is separate because each file
  // name is drawn from its own entry's hash.
  issue(events, std::nullopt);
  const std::string err = issue(events, std::nullopt);
  EXPECT_THAT(err, ::testing::HasSubstr("log_seq=1 "));
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(receipt_files().size(), 2u);
  EXPECT_EQ(launcher_.opened.size(), 2u);
}

// Killed or cut short while the receipt is written, at any point after its
// log entry: nothing is left in the output folder (a hidden temporary used
// to stay for good), the entry stays, and the next receipt takes the next
// number.
TEST_F(IssuingTest, AnIssueKilledOrCutShortLeavesNoFileButKeepsItsLogEntry) {
  using testing::OnFileSizeLimit;
  const std::vector<Event> events = {copy("09:00:00", "claude.ai"), save("09:05:00", "Brief.docx")};
  // The outcome string expected when a sync raises SIGKILL in the run below.
  const std::string killed = "killed by signal " + std::to_string(SIGKILL);
  struct KillCase {
    std::string_view name;
    OnFileSizeLimit mode;
    rlim_t limit;                   // the log line fits under 4096 bytes, the receipt does not
    std::string_view kill_at_sync;  // a sync of this file kills the child first
    std::string outcome;
  };
  // A 4096-byte limit lets the log line through but stops the receipt: the write fails with File
  // too large, or in kill mode the run dies by SIGXFSZ. With no limit, a data sync of the log, or
  // of anything under Desktop, raises SIGKILL at that moment.
  const KillCase cases[] = {
      {"full disk", OnFileSizeLimit::fail_the_write, 4096, "", "File too large"},
      {"killed mid-write", OnFileSizeLimit::kill_the_child, 4096, "", "killed by signal " + std::to_string(SIGXFSZ)},
      {"killed as the log entry is synced", OnFileSizeLimit::kill_the_child, RLIM_INFINITY, "receipts.log", killed},
      {"killed as the whole receipt is synced", OnFileSizeLimit::kill_the_child, RLIM_INFINITY, "Desktop", killed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts with no log and no output folder, so exactly one log line afterwards means
    // its entry was written and kept.
    fs::remove_all(out_, ec);
    fs::remove(log_, ec);
    // The test goes on after SIGKILL, so the run under under_file_size_limit is another process,
    // and its result comes back as a string.
    EXPECT_EQ(testing::under_file_size_limit(c.limit, c.mode,
                                             [&] {
                                               testing::RecordingDurability durability;
                                               // Every sync passes through the hook. Only a data
                                               // sync naming the case's file kills, so directory
                                               // syncs and an empty kill_at_sync do nothing.
                                               durability.on_sync = [&](const std::string& call) {
                                                 if (!c.kill_at_sync.empty() && call.starts_with("data ") &&
                                                     call.find(c.kill_at_sync) != std::string::npos)
                                                   ::raise(SIGKILL);
                                               };
                                               auto r = issue_receipt(events, key_, log_, identity_, out_, date_,
                                                                      std::nullopt, durability);
                                               // Success maps to "issued" and failure to the error
                                               // chain, so every outcome fits the one string
                                               // compared.
                                               return r.ok() ? std::string("issued") : r.error().display_chain();
                                             }),
              c.outcome);
    EXPECT_EQ(log_lines().size(), 1u);
    // The folder may be missing if the run stopped before creating it. If it exists it must be
    // empty, and its first entry is printed otherwise.
    if (fs::exists(out_)) {
      EXPECT_TRUE(fs::is_empty(out_)) << fs::directory_iterator(out_)->path();
    }
  }
  // Room again: the next receipt is written whole, under the next number.
  const std::string err = issue(events, std::nullopt);
  // The last case left one entry in a fresh log, so this receipt is log_seq 1.
  EXPECT_THAT(err, ::testing::HasSubstr("receipt issued: log_seq=1 "));
  ASSERT_EQ(receipt_files().size(), 1u);
  // The result is not needed: the checks inside do the work, and the file belongs to the newest
  // entry, as that method requires.
  verify_receipt_file(receipt_files()[0]);
}

// What an agent killed on a file system without unnamed files (or an older
// agent) left: its own hidden temporaries go before each issue and when the
// loop starts; nothing else is touched.
TEST_F(IssuingTest, StaleTemporariesOfReceiptsAreRemovedAndNothingElse) {
  const std::vector<std::string> stale = {".Corvane-receipt-0123456789AB.pdf.tmp",
                                          ".Corvane-receipt-FFFFFFFFFFFF.pdf.tmp"};
  // Each kept name differs from the stale pattern in one way: lower-case digits, no leading dot,
  // 11 characters, no .tmp, another prefix, a folder, or a symbolic link.
  const std::vector<std::string> kept = {
      ".Corvane-receipt-0123456789ab.pdf.tmp", "Corvane-receipt-0123456789AB.pdf.tmp",
      ".Corvane-receipt-0123456789A.pdf.tmp",  ".Corvane-receipt-0123456789AB.pdf",
      ".Other-0123456789AB.pdf.tmp",           ".Corvane-receipt-111111111111.pdf.tmp",  // a folder
      ".Corvane-receipt-222222222222.pdf.tmp",                                           // a symbolic link
  };
  // The folder is rebuilt before each path. The link points outside out_, so removing it must
  // leave its target in place, as checked after the first issue.
  auto lay_out = [&] {
    fs::remove_all(out_);
    fs::create_directories(out_);
    for (const auto& name : stale) testing::write_file(out_ / name, std::string(1000, 'x'));
    for (const auto& name : kept) {
      if (name.starts_with(".Corvane-receipt-111")) {
        fs::create_directory(out_ / name);
      } else if (name.starts_with(".Corvane-receipt-222")) {
        testing::write_file(dir_ / "elsewhere", "kept");
        fs::create_symlink(dir_ / "elsewhere", out_ / name);
      } else {
        testing::write_file(out_ / name, "kept");
      }
    }
  };
  // Lists everything except finished receipts, meaning names both with the visible prefix and a
  // .pdf extension, sorted to compare with the kept list.
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_))
      if (!e.path().filename().string().starts_with("Corvane-receipt-") || e.path().extension() != ".pdf")
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());

  lay_out();
  // First path: an issue clears the stale temporaries before writing its receipt.
  EXPECT_THAT(issue({copy("09:00:00", "Safari")}, std::nullopt), ::testing::HasSubstr("receipt issued"));
  EXPECT_EQ(left(), expected);
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere"));

  lay_out();
  ReceiptIssuing issuing;
  // Second path: a fresh ReceiptIssuing advanced once with an empty first argument reports idle
  // and has still removed the stale files.
  EXPECT_EQ(issuing.advance({}, key_, log_, out_, system_clock(), launcher_, std::nullopt), ReceiptIssuing::Next::idle);
  EXPECT_EQ(left(), expected);
}

// Each sync in its place: the log entry on disk before anything of the
// receipt is, the whole receipt on disk before it takes its name, and its
// folder after. A failed sync fails the issue.
TEST_F(IssuingTest, TheLogEntryIsOnDiskBeforeTheReceiptTakesItsName) {
  const std::vector<Event> events = {copy("09:00:00", "Safari"), save("09:05:00", "Brief.docx")};
  auto named = [&] { return fs::exists(out_) && !receipt_files().empty(); };
  testing::RecordingDurability durability;
  std::vector<std::string> seen;
  // Each sync is recorded with whether a visible receipt exists at that moment, so the list shows
  // where naming falls among the syncs.
  durability.on_sync = [&](const std::string& call) { seen.push_back(call + (named() ? " [named]" : "")); };
  auto issued = issue_receipt(events, key_, log_, identity_, out_, date_, std::nullopt, durability);
  ASSERT_TRUE(issued.ok()) << issued.error().message;
  // Exactly four syncs occur, and the flag shows the receipt takes its name between the third and
  // fourth.
  ASSERT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "data " + log_.string());
  EXPECT_EQ(seen[1], "dir " + dir_.path().string()) << "a new log's folder";
  EXPECT_TRUE(seen[2].starts_with("data " + out_.string() + "/#")) << seen[2];  // unnamed still
  EXPECT_EQ(seen[3], "dir " + out_.string() + " [named]");

  struct FailCase {
    std::string_view name;
    std::string fail_data_of;
    size_t log_lines;  // after the attempt
  };
  // fail_data_of makes the data sync of the matching path fail with an I/O error. The log count
  // after each attempt tells whether the entry was taken back.
  const FailCase cases[] = {
      {"log entry not on disk: taken back, nothing written", "receipts.log", 1},
      {"receipt not on disk: not named, its log entry stays", out_.string(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingDurability failing;
    failing.fail_data_of = c.fail_data_of;
    auto failed = issue_receipt(events, key_, log_, identity_, out_, date_, std::nullopt, failing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display_chain(), "Input/output error");
    EXPECT_EQ(log_lines().size(), c.log_lines);
    // The folder still holds only the first receipt, with no named file and no temporary left by
    // either failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1) << "the first receipt alone";
  }
  // The next receipt chains on the entry that stayed.
  EXPECT_THAT(issue(events, std::nullopt), ::testing::HasSubstr("log_seq=2 "));
}

// The receipt made in shares from the tree's upper levels, a page and a
// proof at a time, is byte for byte the one built whole in memory from
// every proof, as receipts were made before.
TEST_F(IssuingTest, AReceiptMadeInSharesIsTheOneBuiltWholeInMemory) {
  std::vector<Event> events;
  // 257 events, one more than 256, so the tree's leaf count is not a power of two. Times run from
  // 08:00 with seconds i % 7; for example, i = 61 gives 09:01:05.
  for (int i = 0; i < 257; ++i) {
    const std::string t = fmt::format("{:02}:{:02}:{:02}", 8 + i / 60, i % 60, i % 7);
    switch (i % 6) {
      case 0:
        // Copies take the second source only when i is a multiple of 12.
        events.push_back(copy(t, i % 12 ? "claude.ai" : "Safari"));
        break;
      case 1:
        // Pastes with i a multiple of 4 go to a window titled otherwise; all others go to the
        // document's window.
        events.push_back(paste(t, "claude.ai", 4, i % 4 ? "Brief.docx \u2014 Word" : "Notes"));
        break;
      case 2:
        // Only i = 254 (254 % 6 = 2) saves the document, so that save is the anchor, at 12:14:02.
        events.push_back(save(t, i == 254 ? "Brief.docx" : fmt::format("other-{}.txt", i)));
        break;
      case 3:
        events.push_back(at(t, AiToolUse{"assistant", 1, 2}));
        break;
      case 4:
        events.push_back(
            at(t, CitationLookup{fmt::format("[2024] UKSC {}", i), "caselaw", CitationVerdict::verified,
                                 i % 2 ? std::optional<std::string>("https://caselaw.example/x") : std::nullopt}));
        break;
      default:
        events.push_back(at(t, CoverageGap{testing::at("2026-03-04T07:00:00Z"),
                                           testing::at("2026-03-04T07:05:00Z"),
                                           "machine asleep or suspended",
                                           {"Brief.docx"}}));
    }
  }
  // Both runs share a log and folder, so the document receipt is the second entry, and each run
  // reads back the newest line.
  const std::optional<std::string> documents[] = {std::nullopt, "Brief.docx"};
  for (const auto& document : documents) {
    SCOPED_TRACE(document.value_or("whole day"));
    auto issued = issue_receipt(events, key_, log_, identity_, out_, date_, document);
    ASSERT_TRUE(issued.ok()) << issued.error().message;
    const std::string file = testing::read_file(issued->pdf_path);

    // The receipt as it was built before, every proof in memory.
    auto entry = parse_log_entry(log_lines().back());
    ASSERT_TRUE(entry.ok());
    // The disclosed positions are rebuilt the same way disclosed() does: every index for the whole
    // day, otherwise the selection's matches.
    std::vector<size_t> positions;
    if (document) {
      auto sel = select_document(events, *document);
      ASSERT_TRUE(sel.ok());
      for (size_t i = 0; i < events.size(); ++i)
        if (event_matches_document(*sel, i, events[i])) positions.push_back(i);
    } else {
      for (size_t i = 0; i < events.size(); ++i) positions.push_back(i);
    }
    // The reference proofs come from the whole tree in memory: all event digests, their leaf
    // hashes, every level, then merkle_proof at each disclosed position.
    const auto digests = event_digests(events);
    const auto levels = merkle_levels(merkle_leaf_hashes(digests));
    std::vector<EventProof> proofs;
    std::vector<Event> disclosed;
    for (size_t pos : positions) {
      proofs.push_back({events[pos], hex_encode(digests[pos]), merkle_proof(levels, pos),
                        base64_encode(event_canonical_bytes(events[pos]))});
      disclosed.push_back(events[pos]);
    }
    const auto json = parse_json_value(testing::cut_receipt_json(file));
    ASSERT_TRUE(json.ok());
    // generated_at is taken from the file because it is stamped at issue time; everything else is
    // rebuilt independently.
    auto generated = parse_rfc3339(json->find("generated_at")->as_string());
    ASSERT_TRUE(generated.ok());
    Receipt r = build_receipt(*entry, entry->signed_root, std::move(proofs),
                              document.value_or("Corvane agent session \u2014 2026-03-05"), *generated);
    r.identity = identity_;
    // Coverage is computed from the disclosed events only, with the document, as in the issued
    // receipt.
    r.coverage = compute_coverage(disclosed, document);
    auto expected = embed_receipt_json(r);
    ASSERT_TRUE(expected.ok());
    // Sizes are compared first, so a mismatch reports both lengths before the full comparison.
    EXPECT_EQ(file.size(), expected->size());
    EXPECT_TRUE(file == *expected) << "the streamed file differs from the one built in memory";
    EXPECT_GT(receipt_pages(r).size(), 4u);
  }
}

// Ways to make the file system refuse: a folder where the log should be, or a regular file where
// the output folder's parent should be.
enum class Obstacle { none, log_is_a_directory, output_parent_is_a_file };

struct FailureCase {
  std::string_view name;
  std::vector<Event> events;
  std::optional<std::string> document;
  Obstacle obstacle;
  std::string_view line;
  size_t log_lines;  // after the attempt
};

TEST_F(IssuingTest, FailuresPrintOneLineAndWriteNoReceipt) {
  const std::vector<Event> day = {copy("09:00:00", "Safari"), save("09:05:00", "Brief.docx")};
  // The first three cases fail before the log is touched, so no line is written.
  const FailureCase cases[] = {
      {"empty session", {}, std::nullopt, Obstacle::none, "no events captured yet \u2014 nothing to issue", 0},
      {"blank name", day, "   ", Obstacle::none,
       "no events for "
       "   "
       " \u2014 has it been saved this session?",
       0},
      {"unsaved document", day, "Memo", Obstacle::none, "no events for Memo \u2014 has it been saved this session?", 0},
      {"log cannot be read", day, std::nullopt, Obstacle::log_is_a_directory, "Is a directory", 0},
      // The log entry is written before the folder fails, and stays.
      {"output folder cannot be created", day, std::nullopt, Obstacle::output_parent_is_a_file, "Not a directory", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all is used because the previous case may have left the log path as a folder.
    fs::remove_all(log_, ec);
    // out_ is reset in every case because the last obstacle points it beneath a file.
    out_ = dir_ / "Desktop";
    if (c.obstacle == Obstacle::log_is_a_directory) fs::create_directory(log_);
    if (c.obstacle == Obstacle::output_parent_is_a_file) {
      testing::write_file(dir_ / "blocker", "a file");
      // Creating a folder under a regular file fails with Not a directory, after the log entry has
      // already been appended.
      out_ = dir_ / "blocker" / "Desktop";
    }
    EXPECT_EQ(issue(c.events, c.document), fmt::format("[corvane-agent] issue receipt failed: {}\n", c.line));
    if (c.obstacle != Obstacle::log_is_a_directory) {
      EXPECT_EQ(log_lines().size(), c.log_lines);
    }
    EXPECT_TRUE(receipt_files().empty());
    EXPECT_TRUE(launcher_.opened.empty());
  }
}

// A clock that moves on 1 ms each time the monotonic time is read, so a
// tick's share of the work runs out as it would on a real clock.
class SteppingClock : public testing::ManualClock {
 public:
  using ManualClock::ManualClock;
  // Each read moves the clock forward 1 ms first, so work is measured in clock reads: a tick that
  // reads the clock n times sees n ms pass.
  std::chrono::steady_clock::time_point now_monotonic() override {
    advance(std::chrono::milliseconds(1));
    return ManualClock::now_monotonic();
  }
};

// The agent's loop while a day of 20,000 events is issued: each tick takes
// its share and the loop goes on with its other duties between them.
class LoopIssuingTest : public ::testing::Test {
 protected:
  // Enough events that a whole-day receipt does not finish in one tick, as the first loop test
  // checks.
  static constexpr size_t kEvents = 20'000;

  LoopIssuingTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The agent as the loop starts at t, with the day's events so far.
  void start_at(UtcTime t = testing::at("2026-03-04T12:00:00Z")) {
    clock.set_utc(t);
    auto made = testing::make_agent_state(tray, clock, t, home.path() / "Desktop");
    ASSERT_TRUE(made.has_value());
    state.emplace(std::move(made->state));
    state->identity = test_identity();
    state->signing_key = test_key();
    // Events are one second apart and end just before t: copies at t-20000 s to t-2 s, then the
    // document's save at t-1 s.
    for (size_t i = 0; i + 1 < kEvents; ++i)
      state->day_session.events.push_back({t - std::chrono::seconds(kEvents - i), ContentCopied{"Safari", 1}});
    state->day_session.events.push_back(
        {t - std::chrono::seconds(1), FileSave{std::string(64, 'a'), "docx", "Brief.docx"}});
    // Listing the document lets rebuild_menu offer it, so it can be clicked.
    state->recent_documents = {"Brief.docx"};
    ASSERT_TRUE(rebuild_menu(*state, platform, state->recent_documents));
  }

  std::string tick() {
    ::testing::internal::CaptureStderr();
    handle_loop_tick(*state, platform, control);
    return ::testing::internal::GetCapturedStderr();
  }
  // Ticks until the output holds `lines` receipt lines; all the output.
  std::string tick_until_issued(size_t lines, std::string out = {}) {
    // The loop gives up after 10,000 ticks, so a stalled issue fails the count check instead of
    // hanging. Output gathered earlier can be passed in to be counted as well.
    for (int i = 0; i < 10'000 && testing::count_of(out, "[corvane-agent] receipt issued") < lines; ++i) out += tick();
    return out;
  }

  testing::TempHome home;
  SteppingClock clock{UtcTime{}};
  // clock is declared before fakes, which is built from it; the references below point into fakes.
  testing::FakePlatform fakes{clock};
  testing::FakePasteboard& pasteboard = fakes.pasteboard;
  testing::FakeLauncher& launcher = fakes.launcher;
  testing::FakeTray& tray = fakes.tray;
  Platform& platform = fakes.platform;
  LoopControl control;
  // Optional so start_at can build the state after setting the clock.
  std::optional<AgentState> state;
};

TEST_F(LoopIssuingTest, CopiesAndClicksGoOnWhileALongReceiptIsMade) {
  start_at();
  // The menu label carries the session's event count.
  ASSERT_TRUE(tray.click("Whole day (20000 events)"));
  std::string out = tick();
  EXPECT_EQ(testing::count_of(out, "receipt issued"), 0u) << "a share of the receipt, not all of it";
  EXPECT_LE(control.deadline(), clock.now_monotonic()) << "the next tick comes at once";

  // A copy made during issuing is recorded in the same tick, and the menu label's count rises to
  // 20001.
  pasteboard.copy(5);
  out = tick();
  EXPECT_THAT(out, ::testing::HasSubstr("content_copied"));
  EXPECT_EQ(testing::count_of(out, "receipt issued"), 0u);
  ASSERT_NE(find_menu_item(tray.menu, "Whole day (20001 events)"), nullptr) << "the menu counts the copy";
  // The second click queues a document receipt behind the whole-day one.
  ASSERT_TRUE(tray.click("Brief.docx"));

  out = tick_until_issued(2);
  ASSERT_EQ(testing::count_of(out, "receipt issued"), 2u) << out;
  // In click order, each over the day as it was when its turn came: the
  // second commits to the copy made meanwhile, after its document's save.
  EXPECT_LT(out.find("receipt issued: log_seq=0"), out.find("receipt issued for Brief.docx: log_seq=1"));
  EXPECT_THAT(out, ::testing::HasSubstr("(20000 events)"));
  ASSERT_EQ(launcher.opened.size(), 2u);
  // opened is in click order, so index i pairs with counts[i]. The trailing comma keeps 20000 from
  // matching the start of a longer number.
  const std::string counts[] = {"\"event_count\":20000,", "\"event_count\":20001,"};
  for (size_t i = 0; i < 2; ++i) {
    const std::string json = testing::cut_receipt_json(testing::read_file(launcher.opened[i]));
    EXPECT_NE(json.find(counts[i]), std::string::npos) << launcher.opened[i];
  }
  // With both receipts done, a tick prints nothing.
  EXPECT_EQ(tick(), "") << "idle again";
}

TEST_F(LoopIssuingTest, QuitMakesTheReceiptClickedForFirst) {
  start_at();
  ASSERT_TRUE(tray.click("Whole day (20000 events)"));
  EXPECT_EQ(testing::count_of(tick(), "receipt issued"), 0u);
  // Quit arrives while the receipt is partly made; the next tick finishes it and asks to exit in
  // the same tick.
  ASSERT_TRUE(tray.click("Quit Corvane"));
  const std::string out = tick();
  EXPECT_THAT(out, ::testing::HasSubstr("receipt issued: log_seq=0"));
  EXPECT_TRUE(control.exit_requested());
  ASSERT_EQ(launcher.opened.size(), 1u);
}

TEST_F(LoopIssuingTest, AReceiptMadeAcrossMidnightGoesOnOverTheOldDay) {
  // Starting half a second before midnight makes the day roll over while the receipt is in
  // progress.
  start_at(testing::at("2026-03-04T23:59:59.5Z"));
  ASSERT_TRUE(tray.click("Whole day (20000 events)"));
  EXPECT_EQ(testing::count_of(tick(), "receipt issued"), 0u);
  clock.set_utc(testing::at("2026-03-05T00:00:01Z"));
  std::string out = tick();
  EXPECT_THAT(out, ::testing::HasSubstr("rolled over to a new day: 2026-03-05"));
  // The new day's session is empty, yet the receipt goes on with the old day's date and its 20000
  // events.
  EXPECT_TRUE(state->day_session.events.empty());
  out = tick_until_issued(1, out);
  EXPECT_THAT(out, ::testing::HasSubstr("receipt issued: log_seq=0"));
  EXPECT_THAT(out, ::testing::HasSubstr("(20000 events)"));
  ASSERT_EQ(launcher.opened.size(), 1u);
  const std::string json = testing::cut_receipt_json(testing::read_file(launcher.opened[0]));
  EXPECT_NE(json.find("\"date\":\"2026-03-04\",\"event_count\":20000,"), std::string::npos)
      << "the old day's date and events";
}

}  // namespace
}  // namespace corvane
