#include "receipts/merkle.h"

#include <cstring>

namespace corvane {

namespace {

constexpr uint8_t kLeafPrefix = 0x00;
constexpr uint8_t kNodePrefix = 0x01;

// One digest context per thread, reused by every hash of this file: the
// functions stay pure and thread-safe and never allocate per hash.
Sha256Hasher& thread_hasher() {
  thread_local Sha256Hasher hasher;
  return hasher;
}

Hash32 leaf_hash(Sha256Hasher& h, const Hash32& digest) {
  uint8_t buf[1 + 32];
  buf[0] = kLeafPrefix;
  std::memcpy(buf + 1, digest.data(), 32);
  return h.digest(buf);
}

Hash32 node_hash(Sha256Hasher& h, const Hash32& left, const Hash32& right) {
  uint8_t buf[1 + 32 + 32];
  buf[0] = kNodePrefix;
  std::memcpy(buf + 1, left.data(), 32);
  std::memcpy(buf + 33, right.data(), 32);
  return h.digest(buf);
}

}  // namespace

std::string event_canonical_bytes(const Event& e) { return event_json(e); }

Hash32 event_digest(const Event& e) { return thread_hasher().digest(as_bytes(event_json(e))); }

std::vector<Hash32> event_digests(std::span<const Event> events) {
  Sha256Hasher& h = thread_hasher();
  std::vector<Hash32> out;
  out.reserve(events.size());
  std::string bytes;
  for (const Event& e : events) {
    bytes.clear();
    write_event_json(e, bytes);
    out.push_back(h.digest(as_bytes(bytes)));
  }
  return out;
}

Hash32 merkle_leaf_hash(const Hash32& digest) { return leaf_hash(thread_hasher(), digest); }

Hash32 merkle_node_hash(const Hash32& left, const Hash32& right) {
  return node_hash(thread_hasher(), left, right);
}

std::vector<Hash32> merkle_leaf_hashes(std::span<const Hash32> digests) {
  Sha256Hasher& h = thread_hasher();
  std::vector<Hash32> out;
  out.reserve(digests.size());
  for (const Hash32& d : digests) out.push_back(leaf_hash(h, d));
  return out;
}

MerkleLevels merkle_levels(const std::vector<Hash32>& leaves) {
  MerkleLevels levels;
  if (leaves.empty()) return levels;
  size_t height = 1;
  for (size_t m = leaves.size(); m > 1; m = (m + 1) / 2) ++height;
  levels.reserve(height);
  levels.push_back(leaves);

  Sha256Hasher& h = thread_hasher();
  while (levels.back().size() > 1) {
    const std::vector<Hash32>& below = levels.back();
    const size_t m = below.size();
    std::vector<Hash32> next;
    next.reserve((m + 1) / 2);
    for (size_t i = 0; i < m; i += 2) {
      // The last node of an odd level is paired with itself.
      next.push_back(node_hash(h, below[i], i + 1 < m ? below[i + 1] : below[i]));
    }
    levels.push_back(std::move(next));
  }
  return levels;
}

std::vector<ProofStep> merkle_proof(const MerkleLevels& levels, size_t index) {
  std::vector<ProofStep> path;
  if (levels.empty() || index >= levels.front().size()) return path;
  path.reserve(levels.size() - 1);
  size_t i = index;
  for (size_t k = 0; k + 1 < levels.size(); ++k) {
    const std::vector<Hash32>& level = levels[k];
    if (i >= level.size()) return {};  // levels not built by merkle_levels
    const size_t sibling = i ^ 1;
    path.push_back({sibling < level.size() ? level[sibling] : level[i], (i & 1) == 0});
    i /= 2;
  }
  return path;
}

Hash32 merkle_root(const MerkleLevels& levels) {
  if (levels.empty() || levels.back().empty()) return Hash32{};
  return levels.back().front();
}

Hash32 merkle_root_from_proof(const Hash32& digest, const std::vector<ProofStep>& path) {
  Sha256Hasher& h = thread_hasher();
  Hash32 acc = leaf_hash(h, digest);
  for (const ProofStep& step : path) {
    acc = step.sibling_on_right ? node_hash(h, acc, step.sibling) : node_hash(h, step.sibling, acc);
  }
  return acc;
}

}  // namespace corvane
