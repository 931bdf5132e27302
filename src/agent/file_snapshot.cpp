#include "agent/file_snapshot.h"

#include "agent/data_paths.h"
#include "base/crypto.h"
#include "base/diag.h"
#include "base/json_read.h"
#include "base/json_value.h"
#include "base/json_write.h"
#include "base/named_thread.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvane {

namespace fs = std::filesystem;

namespace {
constexpr size_t kHashChunk = 65536;
constexpr const char* kSnapshotFile = "file_snapshot.json";
// About a million saved paths; anything larger is not a snapshot of ours.
constexpr size_t kMaxSnapshotBytes = size_t{256} << 20;
}  // namespace

namespace {

// File systems of the kernel's own making: their files report made-up sizes
// (0, 4096) and reading some of them takes all but forever
// (/proc/self/pagemap holds an entry for every page of the address space).
bool pseudo_file_system(int fd) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) return false;
  switch (static_cast<uint32_t>(sfs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BINFMTFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case NSFS_MAGIC:
    case BPF_FS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<FileDigest> hash_file(const fs::path& path, const std::function<void()>& progress) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::move(fd).error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  if (pseudo_file_system(fd->get())) return Error(fmt::format("{} is not on a disk file system", path.native()));
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buf = std::make_unique<uint8_t[]>(kHashChunk);
  Sha256Hasher hasher;
  const uint64_t reported = static_cast<uint64_t>(st.st_size);
  uint64_t size = 0;
  while (size < reported) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kHashChunk, reported - size));
    ssize_t n = ::read(fd->get(), buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;  // cut short meanwhile
    hasher.update({buf.get(), static_cast<size_t>(n)});
    size += static_cast<uint64_t>(n);
    if (progress) progress();
  }
  return FileDigest{hex_encode(hasher.finish()), size};
}

FileSnapshot load_file_snapshot(const fs::path& data_dir) {
  FileSnapshot snapshot;
  const fs::path path = data_dir / kSnapshotFile;
  auto text = read_utf8_file(path, kMaxSnapshotBytes, O_NOFOLLOW);
  if (!text) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > kMaxSnapshotBytes) {
      diagf("{} — not read; the file snapshot starts empty", text.error());
    }
    return snapshot;
  }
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

void SnapshotWrites::write(const fs::path& data_dir, const FileSnapshot& snapshot) {
  if (Status st = write_file_snapshot(data_dir, snapshot); !st) {
    failure_.failed(fmt::format("could not write {}", (data_dir / kSnapshotFile).native()), st.error());
    return;  // still dirty: tried again when due
  }
  failure_.succeeded();
  dirty_ = false;
}

void SnapshotWrites::write_if_due(const fs::path& data_dir, const FileSnapshot& snapshot,
                                  std::chrono::steady_clock::time_point now) {
  if (!dirty_ || (last_write_ && now - *last_write_ < kSpacing)) return;
  write(data_dir, snapshot);
  last_write_ = now;
}

void SnapshotWrites::flush(const fs::path& data_dir, const FileSnapshot& snapshot) {
  if (dirty_) write(data_dir, snapshot);
}

namespace {

// The hashing of find_unchanged_files, shared with its helper threads. A
// helper given up on (its generation passed) keeps the state alive until
// its read returns, and then ends without a word.
struct HashRun {
  FileHasher hash;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> paths;
  std::vector<std::optional<Result<FileDigest>>> results;
  size_t next = 0;     // the next path to take
  size_t current = 0;  // the path the live helper is on
  std::chrono::steady_clock::time_point last_progress;
  unsigned generation = 0;
  size_t done = 0;
};

void hash_helper(const std::shared_ptr<HashRun>& run, unsigned generation) {
  for (;;) {
    size_t i;
    {
      std::lock_guard lock(run->mu);
      if (run->generation != generation || run->next == run->paths.size()) return;
      i = run->current = run->next++;
      run->last_progress = std::chrono::steady_clock::now();
    }
    auto digest = run->hash(run->paths[i], [&run, generation] {
      std::lock_guard lock(run->mu);
      if (run->generation == generation) run->last_progress = std::chrono::steady_clock::now();
    });
    std::lock_guard lock(run->mu);
    if (run->generation != generation) return;
    run->results[i] = std::move(digest);
    ++run->done;
    run->cv.notify_one();
  }
}

// Whether the helper started; without one, the files not hashed yet are
// left out, and a line says so.
bool start_hash_helper(const std::shared_ptr<HashRun>& run, unsigned generation) {
  auto started = spawn_detached_thread("corvane-rehash", [run, generation] { hash_helper(run, generation); });
  if (!started) diagf("spawn snapshot hashing thread: {} — files not hashed yet are left out", started.error());
  return started.ok();
}

}  // namespace

std::vector<std::string> find_unchanged_files(const FileSnapshot& snapshot, std::chrono::milliseconds stall_limit,
                                              FileHasher hash) {
  std::vector<std::string> names;
  if (snapshot.empty()) return names;
  auto run = std::make_shared<HashRun>();
  run->hash = hash ? std::move(hash) : FileHasher([](const fs::path& p, const std::function<void()>& progress) {
    return hash_file(p, progress);
  });
  std::vector<const std::string*> digests;
  for (const auto& [path, digest] : snapshot) {
    run->paths.push_back(path);
    digests.push_back(&digest);
  }
  run->results.resize(run->paths.size());
  run->last_progress = std::chrono::steady_clock::now();
  if (!start_hash_helper(run, 0)) return names;
  {
    std::unique_lock lock(run->mu);
    while (run->done < run->paths.size()) {
      if (run->cv.wait_until(lock, run->last_progress + stall_limit) == std::cv_status::no_timeout) continue;
      if (std::chrono::steady_clock::now() - run->last_progress < stall_limit || run->results[run->current]) {
        continue;  // moving, or between two files
      }
      // The file the helper is on holds it: leave it out, go on without it.
      run->results[run->current] = Error("no progress");
      ++run->done;
      ++run->generation;
      run->last_progress = std::chrono::steady_clock::now();
      if (!start_hash_helper(run, run->generation)) break;
    }
  }
  for (size_t i = 0; i < run->paths.size(); ++i) {
    if (!run->results[i]) continue;  // no helper was left to hash it
    const auto& now = *run->results[i];
    if (!now || now->hex != *digests[i]) continue;
    auto name = plain_file_name(run->paths[i]);
    if (!name || !is_valid_utf8(*name)) continue;
    names.emplace_back(*name);
  }
  return names;
}

}  // namespace corvane
