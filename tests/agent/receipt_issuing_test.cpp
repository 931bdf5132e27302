// Receipt issuing: the document selection, and whole receipts written to a
// temporary folder and read back as a verifier would.
#include "agent/receipt_issuing.h"

#include "fakes/fake_launcher.h"
#include "fakes/file_size_limit.h"
#include "base/json_value.h"
#include "base/json_read.h"
#include "receipts/manifest.h"
#include "receipts/merkle.h"
#include "receipts/receipt.h"
#include "receipts/receipts_log.h"
#include "render/pdf_probe.h"
#include "render/receipt_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

Event at(std::string_view hms, EventKind kind) {
  return Event{testing::at(fmt::format("2026-03-04T{}Z", hms)), std::move(kind)};
}
Event copy(std::string_view hms, std::string source) { return at(hms, ContentCopied{std::move(source), 10}); }
Event save(std::string_view hms, std::string basename) {
  return at(hms, FileSave{std::string(64, 'a'), "docx", std::move(basename)});
}
Event paste(std::string_view hms, std::optional<std::string> source, std::optional<uint32_t> age,
            std::optional<std::string> title) {
  return at(hms, ContentPasted{std::move(source), age, "Word", std::move(title), 10});
}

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
  EXPECT_TRUE(contains_ignore_case("Brief \u2014 Word", "brief"));
  EXPECT_TRUE(contains_ignore_case("\u00c9COLE notes", "\u00e9cole"));
  EXPECT_TRUE(contains_ignore_case("abc", "abc"));
  EXPECT_FALSE(contains_ignore_case("ab", "abc"));
  EXPECT_FALSE(contains_ignore_case("abc", ""));
  EXPECT_FALSE(contains_ignore_case("", ""));
  EXPECT_FALSE(contains_ignore_case("ABC", "ABC")) << "the needle is taken as already lower-case";
}

struct SelectionCase {
  std::string_view name;
  std::vector<Event> events;
  std::string_view document;
  std::vector<size_t> disclosed;
};

TEST(DocumentSelection, DisclosesTheEventsOfTheDocument) {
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
  for (const auto& c : cases) {
    EXPECT_THAT(disclosed(c.events, c.document), ElementsAreArray(c.disclosed)) << c.name;
  }
}

TEST(DocumentSelection, BlankOrUnsavedNamesFail) {
  const std::vector<Event> events = {save("09:00:00", "Brief.docx"), save("09:30:00", "   ")};
  for (std::string_view name : {"   ", "", "Memo.docx", "\t"}) {
    auto sel = select_document(events, name);
    ASSERT_FALSE(sel.ok()) << name;
    EXPECT_EQ(sel.error().message, fmt::format("no events for {} \u2014 has it been saved this session?", name));
  }
}

class IssuingTest : public ::testing::Test {
 protected:
  static SigningKey test_key() {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);
    return SigningKey::from_seed(seed);
  }
  static IdentityCertificate test_identity() {
    IdentityCertificate c;
    c.claim.schema = "identity.v1";
    c.claim.subject = {"Ada Lovelace", "ada@example.org", "Example LLP", "SRA-123"};
    c.claim.public_key_b64 = base64_encode(test_key().public_key());
    c.claim.issuer = "enroll";
    c.claim.issuer_pubkey_b64 = "aXNzdWVy";
    c.claim.enrollment_method = "email";
    c.claim.issued_at = testing::at("2026-01-01T00:00:00Z");
    c.claim.expires_at = testing::at("2027-01-01T00:00:00Z");
    c.issuer_signature_b64 = "c2ln";
    return c;
  }

  // Runs the menu action and returns its standard-error output.
  std::string issue(const std::vector<Event>& events, const std::optional<std::string>& document) {
    ::testing::internal::CaptureStderr();
    issue_receipt_action(events, key_, log_, identity_, out_, document, date_, launcher_);
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<fs::path> receipt_files() const {
    std::vector<fs::path> files;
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
    EXPECT_TRUE(receipt.ok());
    if (!receipt) return {};
    auto entry = parse_log_entry(log_lines().back());
    EXPECT_TRUE(entry.ok());
    if (!entry) return {};
    const SignedRoot& sr = entry->signed_root;
    std::string sr_json;
    write_signed_root_json(sr, sr_json);
    EXPECT_EQ(to_compact_json(*receipt->find("signed_root")), sr_json);
    auto sig = base64_decode(sr.signature_b64);
    auto pub = base64_decode(sr.manifest.practitioner_pubkey_b64);
    EXPECT_TRUE(sig.ok() && pub.ok());
    EXPECT_TRUE(ed25519_verify(*pub, as_bytes(manifest_canonical_bytes(sr.manifest)), *sig));
    EXPECT_EQ(receipt->find("log_entry_hash_hex")->as_string(), entry->entry_hash_hex);

    for (const JsonValue& proof : receipt->find("events")->items()) {
      auto bytes = base64_decode(proof.find("canonical_bytes_b64")->as_string());
      EXPECT_TRUE(bytes.ok());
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
    return std::move(*receipt);
  }

  testing::TempDir dir_;
  SigningKey key_ = test_key();
  IdentityCertificate identity_ = test_identity();
  fs::path log_ = dir_ / "receipts.log";
  fs::path out_ = dir_ / "Desktop" / "new";
  LocalDate date_{2026, 3, 5};
  testing::FakeLauncher launcher_;
};

TEST_F(IssuingTest, WholeDayReceipt) {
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
  const std::string code = format_short_code(entry->entry_hash_hex);
  std::string bare = code;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  const fs::path pdf = out_ / fmt::format("Corvane-receipt-{}.pdf", bare);
  EXPECT_EQ(err, fmt::format("[corvane-agent] receipt issued: log_seq=0 fingerprint={} (5 events) \u2192 {}\n", code,
                             pdf.string()));
  EXPECT_THAT(launcher_.opened, ElementsAreArray({pdf.string()}));
  ASSERT_TRUE(fs::exists(pdf));
  EXPECT_EQ(bare.size(), 12u);

  const JsonValue receipt = verify_receipt_file(pdf);
  EXPECT_EQ(receipt.find("matter_reference")->as_string(), "Corvane agent session \u2014 2026-03-05");
  EXPECT_EQ(receipt.find("receipt_id")->as_string(), "rcpt_" + entry->entry_hash_hex.substr(0, 16));
  EXPECT_EQ(entry->signed_root.manifest.date, "2026-03-05");
  EXPECT_EQ(entry->signed_root.manifest.event_count, 5u);
  EXPECT_EQ(entry->signed_root.manifest.practitioner_pubkey_b64, base64_encode(key_.public_key()));
  EXPECT_EQ(receipt.find("events")->items().size(), 5u);
  std::string identity_json;
  write_identity_certificate_json(identity_, identity_json);
  EXPECT_EQ(to_compact_json(*receipt.find("identity")), identity_json);
  // A whole-day receipt counts every gap as material.
  EXPECT_EQ(receipt.find("coverage")->find("state")->as_string(), "partial");
}

TEST_F(IssuingTest, DocumentReceiptCommitsToTheWholeSession) {
  std::vector<Event> events;
  for (int i = 0; i < 20; ++i) events.push_back(copy(fmt::format("08:{:02}:00", i), "Safari"));
  events.push_back(save("09:00:00", "Brief.docx"));
  for (int i = 0; i < 5; ++i) events.push_back(paste(fmt::format("10:{:02}:00", i), {}, {}, {}));
  events.push_back(save("11:00:00", "Brief.docx"));
  while (events.size() < 40) events.push_back(copy("12:00:00", "Safari"));
  launcher_.fail = true;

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
  EXPECT_EQ(receipt.find("coverage")->find("state")->as_string(), "full");
}

TEST_F(IssuingTest, ASecondReceiptChainsOnAndGetsItsOwnFile) {
  const std::vector<Event> events = {copy("09:00:00", "Safari")};
  issue(events, std::nullopt);
  const std::string err = issue(events, std::nullopt);
  EXPECT_THAT(err, ::testing::HasSubstr("log_seq=1 "));
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(receipt_files().size(), 2u);
  EXPECT_EQ(launcher_.opened.size(), 2u);
}

TEST_F(IssuingTest, AReceiptCutShortLeavesNoFileUnderItsNameButKeepsItsLogEntry) {
  using testing::OnFileSizeLimit;
  const std::vector<Event> events = {copy("09:00:00", "claude.ai"), save("09:05:00", "Brief.docx")};
  // The log line fits under the limit, the receipt does not.
  const std::pair<OnFileSizeLimit, std::string> cases[] = {
      {OnFileSizeLimit::fail_the_write, "File too large"},
      {OnFileSizeLimit::kill_the_child, "killed by signal " + std::to_string(SIGXFSZ)},
  };
  for (const auto& [mode, outcome] : cases) {
    SCOPED_TRACE(outcome);
    std::error_code ec;
    fs::remove_all(out_, ec);
    fs::remove(log_, ec);
    EXPECT_EQ(testing::under_file_size_limit(4096, mode,
                                             [&] {
                                               auto r = issue_receipt(events, key_, log_, identity_, out_, date_,
                                                                      std::nullopt);
                                               return r.ok() ? std::string("issued") : r.error().display_chain();
                                             }),
              outcome);
    EXPECT_EQ(log_lines().size(), 1u);
    EXPECT_TRUE(receipt_files().empty());
    // A crash may leave the hidden temporary file, which the watcher skips;
    // a failed write removes it too.
    for (const auto& e : fs::directory_iterator(out_)) {
      EXPECT_EQ(mode, OnFileSizeLimit::kill_the_child) << e.path();
      EXPECT_TRUE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }
  // Room again: the next receipt is written whole, over any leftover.
  const std::string err = issue(events, std::nullopt);
  EXPECT_THAT(err, ::testing::HasSubstr("receipt issued: log_seq=1 "));
  ASSERT_EQ(receipt_files().size(), 1u);
  verify_receipt_file(receipt_files()[0]);
}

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
  const FailureCase cases[] = {
      {"empty session", {}, std::nullopt, Obstacle::none, "no events captured yet \u2014 nothing to issue", 0},
      {"blank name", day, "   ", Obstacle::none, "no events for " "   " " \u2014 has it been saved this session?", 0},
      {"unsaved document", day, "Memo", Obstacle::none, "no events for Memo \u2014 has it been saved this session?",
       0},
      {"log cannot be read", day, std::nullopt, Obstacle::log_is_a_directory, "Is a directory", 0},
      // The log entry is written before the folder fails, and stays.
      {"output folder cannot be created", day, std::nullopt, Obstacle::output_parent_is_a_file, "Not a directory", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(log_, ec);
    out_ = dir_ / "Desktop";
    if (c.obstacle == Obstacle::log_is_a_directory) fs::create_directory(log_);
    if (c.obstacle == Obstacle::output_parent_is_a_file) {
      testing::write_file(dir_ / "blocker", "a file");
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

}  // namespace
}  // namespace corvane
