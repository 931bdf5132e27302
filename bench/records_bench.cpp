// Throughput of the session-line reader and writer over typical events.
#include "receipts/event.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace corvane;
using namespace std::chrono;

std::vector<Event> typical_events(size_t n) {
  UtcTime t = *parse_rfc3339("2025-03-01T09:00:00Z");
  std::vector<Event> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    UtcTime ts = t + milliseconds(1250 * i);
    switch (i % 4) {
      case 0:
        out.push_back({ts, ContentCopied{"chatgpt.com", static_cast<uint32_t>(i % 5000)}});
        break;
      case 1:
        out.push_back({ts, ContentPasted{"chatgpt.com", 12, "Microsoft Word", "Brief for Smith v Jones.docx",
                                         static_cast<uint32_t>(i % 5000)}});
        break;
      case 2:
        out.push_back({ts, FileSave{"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "docx",
                                    "Brief for Smith v Jones.docx"}});
        break;
      default:
        out.push_back({ts, ContentPasted{{}, {}, "Mail", {}, 42}});
        break;
    }
  }
  return out;
}

void BM_ParseEventLines(benchmark::State& state) {
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (const auto& e : typical_events(4096)) {
    lines.push_back(event_json(e));
    bytes += lines.back().size();
  }
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto e = parse_event_json(l);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseEventLines);

void BM_WriteEventLines(benchmark::State& state) {
  auto events = typical_events(4096);
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    for (const auto& e : events) {
      write_event_json(e, out);
      out += '\n';
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteEventLines);

}  // namespace

BENCHMARK_MAIN();
