// Throughput of the records' readers and writers: session lines over
// typical events, receipts-log lines, the manifest's signed bytes and
// "identity.json".
#include "bench_day.h"
#include "receipts/event.h"
#include "receipts/identity.h"
#include "receipts/manifest.h"
#include "receipts/receipts_log.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace corvane;
using namespace std::chrono;

// Builds n events that cycle through four kinds by i % 4, each 1.25 s after the last; for example,
// i = 6 gives the third kind, a file save, at 09:00:07.5.
std::vector<Event> typical_events(size_t n) {
  UtcTime t = *parse_rfc3339("2025-03-01T09:00:00Z");
  std::vector<Event> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    UtcTime ts = t + milliseconds(1250 * i);
    // The copy and paste counts wrap at 5000, and the default case is a sparse paste with empty
    // fields and a fixed count of 42, so the lines vary in shape and length.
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

// Reads every line once an iteration.
template <class Parse>
void parse_lines(benchmark::State& state, const std::vector<std::string>& lines, Parse parse) {
  // The total size of the lines is taken once, outside the timed loop, because every iteration
  // reads the same lines.
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto r = parse(l);
      benchmark::DoNotOptimize(r);
    }
  }
  // For example, 3 iterations over 1,000 bytes of lines report 3,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ParseEventLines(benchmark::State& state) {
  std::vector<std::string> lines;
  // The lines are written before timing starts, so only parsing is measured.
  for (const auto& e : typical_events(4096)) lines.push_back(event_json(e));
  parse_lines(state, lines, parse_event_json);
}
BENCHMARK(BM_ParseEventLines);

void BM_WriteEventLines(benchmark::State& state) {
  auto events = typical_events(4096);
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    // clear() keeps the buffer's capacity, so after the first iteration the writes mostly reuse
    // memory. The counted bytes include the newlines.
    out.clear();
    for (const auto& e : events) {
      write_event_json(e, out);
      out += '\n';
    }
    // Unlike parse_lines, the byte count grows inside the loop, once per iteration.
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteEventLines);

// A log of 1,024 entries, as an append reads it whole.
std::vector<LogEntry> typical_log(size_t n) {
  const SigningKey key = bench::bench_key();
  const LocalDate date{2026, 3, 4};
  std::vector<LogEntry> out;
  // The first entry's previous hash is 64 '0' characters. After that, each entry's hash becomes
  // the next entry's prev, which chains the log.
  std::string prev(64, '0');
  for (size_t i = 0; i < n; ++i) {
    Hash32 root{};
    // Only the first root byte varies, and the cast wraps it: i = 257 gives root[0] = 1.
    root[0] = static_cast<uint8_t>(i);
    const UtcTime at = *parse_rfc3339("2026-03-04T17:00:00.123Z") + seconds(i);
    // The entry hash is left empty here and filled in on the next line from the sequence number,
    // the previous hash and the signed root.
    LogEntry e{i, prev, sign_manifest(build_manifest(key, date, 1000 + i, root, at), key), {}};
    // The dereference assumes the hash is always computed for these entries.
    e.entry_hash_hex = *compute_entry_hash_hex(e.seq, e.prev_hash_hex, e.signed_root);
    prev = e.entry_hash_hex;
    out.push_back(std::move(e));
  }
  return out;
}

void BM_ParseLogLines(benchmark::State& state) {
  std::vector<std::string> lines;
  for (const auto& e : typical_log(1024)) lines.push_back(log_entry_json(e));
  parse_lines(state, lines, parse_log_entry);
}
BENCHMARK(BM_ParseLogLines);

void BM_WriteLogLines(benchmark::State& state) {
  const auto entries = typical_log(1024);
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& e : entries) {
      // A fresh string is built per entry, so its allocation is part of the timed work.
      std::string line = log_entry_json(e);
      bytes += line.size();
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteLogLines);

void BM_ManifestCanonicalBytes(benchmark::State& state) {
  // A one-entry log is built only to borrow its signed manifest.
  const Manifest m = typical_log(1).front().signed_root.manifest;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string b = manifest_canonical_bytes(m);
    bytes += b.size();
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ManifestCanonicalBytes);

void BM_IdentityFileRoundTrip(benchmark::State& state) {
  const IdentityCertificate cert = bench::bench_identity(bench::bench_key());
  size_t bytes = 0;
  for (auto _ : state) {
    // The certificate is serialized and parsed back in each iteration; the bytes count the text
    // once.
    std::string text = identity_certificate_to_json_pretty(cert);
    auto back = parse_identity_certificate(text);
    bytes += text.size();
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_IdentityFileRoundTrip);

}  // namespace

BENCHMARK_MAIN();
