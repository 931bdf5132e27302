// Agent ground: hash_file against `openssl dgst -sha256` on the same 1 GiB
// file, reloading a 100,000-event day, and recording one event.
//
// Run under `strace -f -y -e trace=write` with
// --benchmark_filter=BM_RecordEvent to count the session file's writes:
// one per recorded event.
#include "agent/file_snapshot.h"
#include "agent/session_store.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr uint64_t kHashFileSize = 1ull << 30;
constexpr int kDayEvents = 100000;
constexpr LocalDate kDay{2026, 3, 2};

// Set by main from mkdtemp before any benchmark runs; main's remove_all deletes it and everything
// written under it.
fs::path g_dir;  // removed at exit, with the 1 GiB file in it

const fs::path& big_file() {
  // A function-local static, so the file is written only at the first call, by whichever hash
  // benchmark runs first, and both benchmarks then hash the same file.
  static const fs::path path = [] {
    fs::path p = g_dir / "hash-1GiB.bin";
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    // Fills the block with a varying byte pattern rather than zeros; every block of the file is
    // this same pattern.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    // kHashFileSize is a whole number of blocks, so exactly 1 GiB is written. The stream closes
    // when the lambda returns, so the data is flushed before the path is handed out.
    for (uint64_t done = 0; done < kHashFileSize; done += block.size()) out.write(block.data(), block.size());
    return p;
  }();
  return path;
}

long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is the peak resident size in KiB, not the current size.
  return ru.ru_maxrss;
}

void BM_HashFile1GiB(benchmark::State& state) {
  const fs::path& file = big_file();
  (void)hash_file(file);  // page cache warm, as for openssl below
  long rss_before = max_rss_kib();
  for (auto _ : state) {
    auto d = hash_file(file);
    // Checking the size confirms the whole file was read, not just that a digest came back.
    if (!d || d->size != kHashFileSize) state.SkipWithError("hash_file failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHashFileSize));
  // The peak can only rise, so 0 means the timed runs needed no more memory than the warm-up call
  // already reached.
  state.counters["max_rss_growth_KiB"] = static_cast<double>(max_rss_kib() - rss_before);
}
BENCHMARK(BM_HashFile1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OpensslDgst1GiB(benchmark::State& state) {
  // The path is single-quoted for the shell; the mkdtemp directory name contains no quote.
  std::string cmd = "openssl dgst -sha256 '" + big_file().string() + "' > /dev/null";
  if (std::system("openssl version > /dev/null 2>&1") != 0) {
    state.SkipWithError("openssl not found");
    return;
  }
  (void)std::system(cmd.c_str());
  for (auto _ : state) {
    // Each iteration also pays for starting a shell and openssl, which hash_file does not.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl dgst failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHashFileSize));
}
BENCHMARK(BM_OpensslDgst1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

Event day_event(int i) {
  // Seconds wrap every 86,400 events and milliseconds every 1000, so i = 86,401 gives 1 s + 401 ms
  // into the day and times are not in order.
  UtcTime t = sys_days(2026y / 3 / 2) + seconds(i % 86400) + milliseconds(i % 1000);
  // Cycles the four kinds, 25,000 events of each for kDayEvents.
  switch (i % 4) {
    case 0:
      return {t, FileSave{std::string(64, 'a' + i % 6), "docx", "Brief " + std::to_string(i % 97) + ".docx"}};
    case 1:
      return {t, ContentCopied{"chatgpt.com", static_cast<uint32_t>(i)}};
    case 2:
      return {t, ContentPasted{"claude.ai", 12, "Editor", "Brief — final", static_cast<uint32_t>(i)}};
    default:
      return {t, CoverageGap{t - minutes(5), t, "machine asleep or suspended", {"Brief.docx", "Memo.pdf"}}};
  }
}

void BM_OpenSession100kEvents(benchmark::State& state) {
  fs::path dir = g_dir / "reload";
  // The file is built once per run and reused; only open_session is timed.
  if (!fs::exists(dir / session_file_name(kDay))) {
    fs::create_directories(dir);
    std::ofstream out(dir / session_file_name(kDay), std::ios::binary);
    for (int i = 0; i < kDayEvents; ++i) out << event_json(day_event(i)) << '\n';
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(dir / session_file_name(kDay))) / (1 << 20);
  for (auto _ : state) {
    auto s = open_session(dir, kDay);
    // A count other than kDayEvents means lines were dropped or failed to parse on reload.
    if (!s || s->events.size() != kDayEvents) state.SkipWithError("reload failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_OpenSession100kEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordEvent(benchmark::State& state) {
  fs::path dir = g_dir / "record";
  // Starts each run from an empty folder, so open_session begins with no events from an earlier
  // run.
  fs::remove_all(dir);
  auto s = open_session(dir, kDay);
  if (!s) {
    state.SkipWithError("open failed");
    return;
  }
  // The same event is appended on every iteration, 10,000 times in all.
  Event e = day_event(2);
  for (auto _ : state) {
    if (!record_event(*s, e)) state.SkipWithError("record failed");
  }
  state.counters["events"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordEvent)->Iterations(10000);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/corvane-bench-XXXXXX";
  corvane::g_dir = mkdtemp(tmpl);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(corvane::g_dir);
  return 0;
}
