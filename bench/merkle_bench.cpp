// The Merkle work of one issue_receipt over a large session:
// every event digest, every leaf hash, the levels, every path and the root.
// Target: under 100 ms for 100,000 events on one core.
#include "receipts/merkle.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kEvents = 100'000;

UtcTime base_time() { return UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) + 9h; }

// A day's worth of the kinds the agent records, in a repeating mix.
std::vector<Event> make_events(size_t n) {
  std::vector<Event> events;
  events.reserve(n);
  const UtcTime t0 = base_time();
  for (size_t i = 0; i < n; ++i) {
    const UtcTime t = t0 + std::chrono::milliseconds(250 * static_cast<int64_t>(i));
    const auto len = static_cast<uint32_t>(i % 5000);
    switch (i % 4) {
      case 0:
        events.push_back({t, ContentCopied{"chatgpt.com", len}});
        break;
      case 1:
        events.push_back({t, ContentPasted{"chatgpt.com", static_cast<uint32_t>(i % 600), "TextEdit",
                                           "Draft — chapter 3.txt", len}});
        break;
      case 2:
        events.push_back(
            {t, FileSave{std::string(64, "0123456789abcdef"[i % 16]), "docx", fmt::format("report-{}.docx", i)}});
        break;
      default:
        events.push_back({t, CoverageGap{t - 200s, t, "machine asleep or suspended", {"a.txt", "b.md"}}});
        break;
    }
  }
  return events;
}

// Byte strings of the size and shape of compact events, without event.cpp.
std::vector<std::string> make_event_bytes(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s = R"({"timestamp":")";
    append_utc(s, base_time() + std::chrono::milliseconds(250 * static_cast<int64_t>(i)));
    s += fmt::format(R"(","kind":{{"kind":"content_pasted","source_app":"chatgpt.com","source_age_secs":{},)"
                     R"("destination_app":"TextEdit","destination_doc_title":"Draft {}","length":{}}}}})",
                     i % 600, i, i % 5000);
    out.push_back(std::move(s));
  }
  return out;
}

// Everything after the digests, as issue_receipt runs it.
Hash32 tree_and_paths(const std::vector<Hash32>& digests, size_t& steps) {
  const auto leaves = merkle_leaf_hashes(digests);
  const auto levels = merkle_levels(leaves);
  steps = 0;
  for (size_t j = 0; j < digests.size(); ++j) {
    const auto path = merkle_proof(levels, j);
    steps += path.size();
    benchmark::DoNotOptimize(path.data());
  }
  return merkle_root(levels);
}

// Digests of pre-made byte strings through one reused context, then the tree.
void BM_MerkleOverBytes(benchmark::State& state) {
  const auto bytes = make_event_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Sha256Hasher hasher;
    std::vector<Hash32> digests;
    digests.reserve(bytes.size());
    for (const auto& b : bytes) digests.push_back(hasher.digest(as_bytes(b)));
    size_t steps = 0;
    Hash32 root = tree_and_paths(digests, steps);
    benchmark::DoNotOptimize(root);
    state.counters["path_steps"] = static_cast<double>(steps);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MerkleOverBytes)->Arg(kEvents)->Unit(benchmark::kMillisecond);

// The real thing: every event written in its compact form and digested.
void BM_MerkleOverEvents(benchmark::State& state) {
  const auto events = make_events(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const auto digests = event_digests(events);
    size_t steps = 0;
    Hash32 root = tree_and_paths(digests, steps);
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MerkleOverEvents)->Arg(kEvents)->Unit(benchmark::kMillisecond);

// The parts on their own, to see where the time goes.
void BM_EventDigests(benchmark::State& state) {
  const auto events = make_events(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(event_digests(events).data());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EventDigests)->Arg(kEvents)->Unit(benchmark::kMillisecond);

void BM_LeafHashes(benchmark::State& state) {
  std::vector<Hash32> digests(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < digests.size(); ++i) digests[i][i % 32] = static_cast<uint8_t>(i);
  for (auto _ : state) benchmark::DoNotOptimize(merkle_leaf_hashes(digests).data());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LeafHashes)->Arg(kEvents)->Unit(benchmark::kMillisecond);

void BM_Levels(benchmark::State& state) {
  std::vector<Hash32> leaves(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < leaves.size(); ++i) leaves[i][i % 32] = static_cast<uint8_t>(i);
  for (auto _ : state) benchmark::DoNotOptimize(merkle_levels(leaves).data());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Levels)->Arg(kEvents)->Unit(benchmark::kMillisecond);

void BM_AllPaths(benchmark::State& state) {
  std::vector<Hash32> leaves(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < leaves.size(); ++i) leaves[i][i % 32] = static_cast<uint8_t>(i);
  const auto levels = merkle_levels(leaves);
  for (auto _ : state) {
    for (size_t j = 0; j < leaves.size(); ++j) benchmark::DoNotOptimize(merkle_proof(levels, j).data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AllPaths)->Arg(kEvents)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
