#include "agent/file_snapshot.h"

#include "agent/data_paths.h"
#include "base/crypto.h"
#include "base/json_write.h"
#include "base/json_value.h"
#include "base/json_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace corvane {

namespace fs = std::filesystem;

namespace {
constexpr size_t kHashChunk = 65536;
constexpr const char* kSnapshotFile = "file_snapshot.json";
// About a million saved paths; anything larger is not a snapshot of ours.
constexpr size_t kMaxSnapshotBytes = size_t{256} << 20;
}  // namespace

Result<FileDigest> hash_file(const fs::path& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::move(fd).error();
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buf = std::make_unique<uint8_t[]>(kHashChunk);
  Sha256Hasher hasher;
  uint64_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.get(), kHashChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    hasher.update({buf.get(), static_cast<size_t>(n)});
    size += static_cast<uint64_t>(n);
  }
  return FileDigest{hex_encode(hasher.finish()), size};
}

FileSnapshot load_file_snapshot(const fs::path& data_dir) {
  FileSnapshot snapshot;
  auto text = read_utf8_file(data_dir / kSnapshotFile, kMaxSnapshotBytes);
  if (!text) return snapshot;
  auto value = parse_json_value(*text);
  if (!value || value->type() != JsonType::object) return snapshot;
  for (const auto& [key, v] : value->members()) {
    if (v.type() != JsonType::string) return {};
    snapshot.insert_or_assign(key, v.as_string());
  }
  return snapshot;
}

std::string file_snapshot_json(const FileSnapshot& snapshot) {
  std::string out;
  ObjectWriter w(out);
  for (const auto& [path, digest] : snapshot) w.field_str(path, digest);
  w.finish();
  return out;
}

void set_file_snapshot_entry(FileSnapshot& snapshot, const fs::path& path, const std::string& file_hash) {
  snapshot.insert_or_assign(utf8_lossy(path.native()), file_hash);
}

Status write_file_snapshot(const fs::path& data_dir, const FileSnapshot& snapshot) {
  return replace_file(data_dir / kSnapshotFile, file_snapshot_json(snapshot));
}

void SnapshotWrites::write_if_due(const fs::path& data_dir, const FileSnapshot& snapshot,
                                  std::chrono::steady_clock::time_point now) {
  if (!dirty_ || (last_write_ && now - *last_write_ < kSpacing)) return;
  (void)write_file_snapshot(data_dir, snapshot);
  dirty_ = false;
  last_write_ = now;
}

void SnapshotWrites::flush(const fs::path& data_dir, const FileSnapshot& snapshot) {
  if (!dirty_) return;
  (void)write_file_snapshot(data_dir, snapshot);
  dirty_ = false;
}

std::vector<std::string> find_unchanged_files(const FileSnapshot& snapshot) {
  std::vector<std::string> names;
  for (const auto& [path, digest] : snapshot) {
    auto now = hash_file(path);
    if (!now || now->hex != digest) continue;
    auto name = plain_file_name(path);
    if (!name || !is_valid_utf8(*name)) continue;
    names.emplace_back(*name);
  }
  return names;
}

}  // namespace corvane
