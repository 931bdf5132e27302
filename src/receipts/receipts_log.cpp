#include "receipts/receipts_log.h"

#include "base/file_io.h"
#include "base/json_record.h"
#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

namespace corvane {

template <>
struct JsonRecord<LogEntry> {
  static constexpr std::string_view expecting = "struct LogEntry";
  static constexpr std::tuple fields{
      Field<&LogEntry::seq>{"seq"}, Field<&LogEntry::prev_hash_hex>{"prev_hash_hex"},
      Field<&LogEntry::signed_root, FunctionCodec<deserialize_signed_root, write_signed_root_json>>{"signed_root"},
      Field<&LogEntry::entry_hash_hex>{"entry_hash_hex"}};
};

namespace {

struct LastEntry {
  std::optional<LogEntry> entry;
  bool ends_without_newline = false;
  bool exists = false;
};

Status take_line(std::string_view line, LastEntry& last) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) return Error(std::string(kNotUtf8));
  if (trim_unicode_whitespace(line).empty()) return ok_status();
  auto e = parse_log_entry(line);
  if (!e) return std::move(e).error();
  last.entry = std::move(*e);
  return ok_status();
}

// Reads the log and remembers its last entry.
Result<LastEntry> read_last_entry(const std::filesystem::path& path) {
  LastEntry last;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last;  // counts as empty
  last.exists = true;
  auto fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::move(fd).error();
  auto each = [&last](std::string_view line, bool) { return take_line(line, last); };
  if (auto s = for_each_line(fd->get(), each, &last.ends_without_newline); !s) return std::move(s).error();
  return last;
}

}  // namespace

Result<LogEntry> parse_log_entry(std::string_view line) {
  return decode_json_text<LogEntry>(line, [](JsonNode n) { return read_record<LogEntry>(n); });
}

std::string log_entry_json(const LogEntry& e) {
  std::string out;
  write_record_json(e, out);
  return out;
}

Result<std::string> compute_entry_hash_hex(uint64_t seq, std::string_view prev_hash_hex, const SignedRoot& sr) {
  auto prev = hex_decode(prev_hash_hex);
  if (!prev) return Error(fmt::format("previous entry hash is not valid hex: {}", prev.error().message));
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  std::string sr_json;
  write_signed_root_json(sr, sr_json);
  Sha256Hasher h;
  h.update(std::span<const uint8_t>(be, 8));
  h.update(*prev);
  h.update(sr_json);
  return hex_encode(h.finish());
}

Result<LogEntry> append_log_entry(const std::filesystem::path& path, SignedRoot signed_root, Durability& durability) {
  auto last = read_last_entry(path);
  if (!last) return std::move(last).error();

  LogEntry entry;
  if (last->entry) {
    if (last->entry->seq == UINT64_MAX) return Error("receipts log sequence number is exhausted");
    entry.seq = last->entry->seq + 1;
    entry.prev_hash_hex = last->entry->entry_hash_hex;
  } else {
    entry.seq = 0;
    entry.prev_hash_hex = std::string(64, '0');
  }
  auto hash = compute_entry_hash_hex(entry.seq, entry.prev_hash_hex, signed_root);
  if (!hash) return std::move(hash).error();
  entry.entry_hash_hex = std::move(*hash);
  entry.signed_root = std::move(signed_root);

  // A last line cut short of its line feed is closed first, so the new
  // entry never merges into it.
  std::string text = last->ends_without_newline ? "\n" : "";
  text += log_entry_json(entry);
  text += '\n';

  auto fd = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
  if (!fd) return std::move(fd).error();
  // A line cut short (a full disk, a file-size limit) would block every
  // later append, and one not on disk could be lost to a power cut while its
  // receipt stays: the log then goes back to the bytes it had.
  Status st = append_whole(fd->get(), text, [&]() -> Status {
    if (Status synced = durability.sync_data(fd->get()); !synced) return synced;
    // A log made by this append lasts only once its folder is on disk too.
    return last->exists ? ok_status() : sync_parent_dir(path, durability);
  });
  if (!st) return std::move(st).error();
  return entry;
}

}  // namespace corvane
