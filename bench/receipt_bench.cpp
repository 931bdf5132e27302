// One whole-day receipt, end to end: the tree, the signature, the log
// append, the PDF and the receipt JSON, written to disk.
// Target: under 150 ms for 10,000 events, and 20,000 events in under 2.2×
// that (the cost grows linearly); a whole day of 100,000 events (some 1,600
// pages) in about 0.9 s and 250 MiB peak resident size (peak_MiB).
#include "agent/receipt_issuing.h"
#include "render/embed.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A day of the kinds the page lists, in a repeating mix.
std::vector<Event> make_day(size_t n) {
  std::vector<Event> events;
  events.reserve(n);
  const UtcTime t0 = UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4)) + 8h;
  for (size_t i = 0; i < n; ++i) {
    const UtcTime t = t0 + std::chrono::milliseconds(2000 * static_cast<int64_t>(i));
    const auto len = static_cast<uint32_t>(i % 5000);
    switch (i % 5) {
      case 0: events.push_back({t, ContentCopied{"chatgpt.com", len}}); break;
      case 1:
        events.push_back({t, ContentPasted{"chatgpt.com", static_cast<uint32_t>(i % 600), "Microsoft Word",
                                           "Brief \u2014 chapter 3.docx", len}});
        break;
      case 2:
        events.push_back({t, FileSave{std::string(64, "0123456789abcdef"[i % 16]), "docx",
                                      fmt::format("report-{}.docx", i)}});
        break;
      case 3: events.push_back({t, AiToolUse{"assistant", len, len * 3}}); break;
      default: events.push_back({t, AppFocus{"com.microsoft.Word"}}); break;
    }
  }
  return events;
}

// The process's peak resident size since the last reset, in MiB (Linux:
// VmHWM, reset by writing 5 to clear_refs).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

SigningKey bench_key() {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(7 * i + 3);
  return SigningKey::from_seed(seed);
}

IdentityCertificate bench_identity(const SigningKey& key) {
  IdentityCertificate c;
  c.claim.schema = "identity.v1";
  c.claim.subject = {"Ada Lovelace", "ada@example.org", "Example LLP", "SRA-123456"};
  c.claim.public_key_b64 = base64_encode(key.public_key());
  c.claim.issuer = "Corvane enrollment";
  c.claim.issuer_pubkey_b64 = std::string(43, 'I') + "=";
  c.claim.enrollment_method = "email_link";
  c.claim.issued_at = UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1));
  c.claim.expires_at = UtcTime(std::chrono::sys_days(std::chrono::year(2027) / 1 / 1));
  c.issuer_signature_b64 = std::string(86, 'S') + "==";
  return c;
}

void BM_IssueWholeDayReceipt(benchmark::State& state) {
  const bool cold = state.range(1) != 0;
  const std::vector<Event> events = make_day(static_cast<size_t>(state.range(0)));
  const SigningKey key = bench_key();
  const IdentityCertificate identity = bench_identity(key);
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = tmpl;
  size_t bytes = 0;
  reset_peak_rss();
  for (auto _ : state) {
    auto issued = issue_receipt(events, key, dir / "receipts.log", identity, dir / "Desktop", LocalDate{2026, 3, 4},
                                std::nullopt);
    if (!issued) {
      state.SkipWithError(issued.error().message.c_str());
      break;
    }
    state.PauseTiming();
    bytes = std::filesystem::file_size(issued->pdf_path);
    std::filesystem::remove(issued->pdf_path);
    // Each receipt starts from a trimmed heap, as a day's one receipt in a
    // long-running agent does: the megabytes it builds are fresh pages.
    if (cold) ::malloc_trim(0);
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_MiB"] = peak_rss_mib();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_IssueWholeDayReceipt)
    ->ArgNames({"events", "cold"})
    ->Args({10'000, 1})
    ->Args({20'000, 1})
    ->Args({10'000, 0})
    ->Args({20'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond);

// The file's bytes alone (page and JSON in memory), for comparison.
void BM_EmbedReceiptJson(benchmark::State& state) {
  const std::vector<Event> events = make_day(static_cast<size_t>(state.range(0)));
  Receipt r;
  r.receipt_id = "rcpt_0123456789abcdef";
  r.log_entry_hash_hex = std::string(64, 'a');
  r.signed_root.signature_b64 = std::string(86, 'S') + "==";
  for (const auto& e : events) {
    EventProof p;
    p.event = e;
    p.leaf_hash_hex = std::string(64, 'b');
    p.path.resize(14);
    p.canonical_bytes_b64 = std::string(200, 'c');
    r.events.push_back(std::move(p));
  }
  for (auto _ : state) benchmark::DoNotOptimize(embed_receipt_json(r));
}
BENCHMARK(BM_EmbedReceiptJson)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
