// The append-only, hash-chained receipts log ("receipts.log", JSON Lines).
#pragma once

#include "base/error.h"
#include "base/file_io.h"
#include "receipts/manifest.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

struct LogEntry {
  uint64_t seq = 0;
  std::string prev_hash_hex;
  SignedRoot signed_root;
  std::string entry_hash_hex;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Reads one log line (without its line end) as a LogEntry.
Result<LogEntry> parse_log_entry(std::string_view line);
// The entry's line without its line feed.
std::string log_entry_json(const LogEntry& e);
// SHA-256 hex of seq (8 bytes big-endian), the decoded prev hash and the
// signed root's compact JSON. Fails when prev_hash_hex is not valid hex.
Result<std::string> compute_entry_hash_hex(uint64_t seq, std::string_view prev_hash_hex, const SignedRoot& sr);

// Reads the whole log to find the last entry, chains a new one to it and
// appends its line, which is on disk when this returns (durability's
// sync_data; a log it created has its folder synced too), so that no receipt
// can point at an entry a power cut took. On error the log is as it was: a
// write cut short, or one whose sync failed, is truncated away. A log that is
// not a regular file is refused, a symbolic link in its place too (dangling
// or not: nothing is ever written through one). A last line without its line
// feed gets one first, so the new entry always stands on a line of its own.
Result<LogEntry> append_log_entry(const std::filesystem::path& path, SignedRoot signed_root,
                                  Durability& durability = system_durability());

}  // namespace corvane
