// One whole-day receipt, end to end: the tree, the signature, the log
// append, the PDF and the receipt JSON, written to disk and named.
// Targets: 10,000 events in under 150 ms and 20,000 in under 2.2× that
// (the cost grows linearly); a receipt's memory grows by at most 0.3 KiB an
// event beyond the day's events themselves (growth_KiB_per_event), and a
// day of 1,000,000 events issues within 700 MiB peak resident size
// (peak_MiB, the events included).
#include "agent/receipt_issuing.h"
#include "bench_day.h"
#include "render/embed.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane {
namespace {

void BM_IssueWholeDayReceipt(benchmark::State& state) {
  const bool cold = state.range(1) != 0;
  const size_t n = static_cast<size_t>(state.range(0));
  ::malloc_trim(0);
  const double before_events = bench::rss_mib();
  const std::vector<Event> events = bench::make_day(n);
  const SigningKey key = bench::bench_key();
  const IdentityCertificate identity = bench::bench_identity(key);
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = tmpl;
  size_t bytes = 0;
  const double base = bench::rss_mib();
  bench::reset_peak_rss();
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
  const double peak = bench::peak_rss_mib();
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["events_MiB"] = base - before_events;
  state.counters["peak_MiB"] = peak;
  state.counters["growth_KiB_per_event"] = (peak - base) * 1024 / static_cast<double>(n);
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
BENCHMARK(BM_IssueWholeDayReceipt)
    ->ArgNames({"events", "cold"})
    ->Args({1'000'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The file's bytes alone (page and JSON in memory), for comparison.
void BM_EmbedReceiptJson(benchmark::State& state) {
  const std::vector<Event> events = bench::make_day(static_cast<size_t>(state.range(0)));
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
