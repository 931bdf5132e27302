/*
 * Hashes events into digests, builds the Merkle tree over their leaf hashes, and produces and
 * checks inclusion paths. All hashing goes through one thread-local Sha256Hasher, with different
 * one-byte prefixes for leaves and inner nodes. merkle_levels keeps every level and merkle_proof
 * reads paths from it; MerkleBuilder builds the same tree incrementally (add_leaf, then finish,
 * then root or path). merkle_root_from_proof climbs back up from an event digest.
 */
#include "receipts/merkle.h"

#include <cstring>

namespace corvane {

namespace {

// A leaf hashes 33 bytes starting with 0x00 and a node 65 bytes starting with 0x01, so no leaf
// input equals a node input.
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

Hash32 merkle_node_hash(const Hash32& left, const Hash32& right) { return node_hash(thread_hasher(), left, right); }

std::vector<Hash32> merkle_leaf_hashes(std::span<const Hash32> digests) {
  Sha256Hasher& h = thread_hasher();
  std::vector<Hash32> out;
  out.reserve(digests.size());
  for (const Hash32& d : digests) out.push_back(leaf_hash(h, d));
  return out;
}

void MerkleBuilder::push(size_t level, const Hash32& node) {
  if (upper_.size() == level) upper_.emplace_back();
  std::vector<Hash32>& nodes = upper_[level];
  nodes.push_back(node);
  const size_t m = nodes.size();
  // An even count means the last two nodes form a finished pair, whose parent is carried up
  // recursively. With four leaves, the second pair gives upper_[0] two nodes, and that pushes the
  // root into upper_[1].
  if (m % 2 == 0) push(level + 1, node_hash(thread_hasher(), nodes[m - 2], nodes[m - 1]));
}

void MerkleBuilder::reserve(size_t leaves) {
  // Each level holds half the one below, rounded up. For example, 5 leaves give sizes 3, 2 and 1,
  // which already counts the self-paired nodes that finish adds.
  for (size_t k = 0, m = (leaves + 1) / 2; leaves > 1; ++k, m = (m + 1) / 2) {
    if (upper_.size() == k) upper_.emplace_back();
    upper_[k].reserve(m);
    if (m == 1) break;
  }
}

void MerkleBuilder::add_leaf(const Hash32& leaf) {
  ++count_;
  if (!pending_) {
    pending_ = leaf;
    return;
  }
  push(0, node_hash(thread_hasher(), *pending_, leaf));
  pending_.reset();
}

void MerkleBuilder::finish() {
  // A single leaf is its own root, with no self-pairing and no upper levels. With no leaves,
  // nothing below runs and root_ stays all zero.
  if (count_ == 1) {
    root_ = *pending_;
    return;
  }
  // The last node of an odd level is paired with itself; each level is
  // whole once the one below it is.
  if (pending_) push(0, node_hash(thread_hasher(), *pending_, *pending_));
  pending_.reset();
  for (size_t k = 0; k < upper_.size(); ++k) {
    const std::vector<Hash32>& nodes = upper_[k];
    if (nodes.size() == 1) {
      root_ = nodes.front();
      return;
    }
    // Pushing onto level k+1 before scanning it lets one pass settle every level from the bottom
    // up.
    if (nodes.size() % 2 == 1) push(k + 1, node_hash(thread_hasher(), nodes.back(), nodes.back()));
  }
}

void MerkleBuilder::path(size_t index, const Hash32& neighbour, std::vector<ProofStep>& out) const {
  out.clear();
  if (count_ < 2 || index >= count_) return;
  out.reserve(upper_.size());
  out.push_back({neighbour, (index & 1) == 0});
  size_t i = index / 2;
  for (size_t k = 0; k + 1 < upper_.size(); ++k) {
    const std::vector<Hash32>& level = upper_[k];
    const size_t sibling = i ^ 1;
    // At each upper level the sibling is i with its low bit flipped, or the node itself when it
    // was self-paired. For index 4 of 5 leaves the steps are the neighbour l4, then n44 on the
    // right, then n0123 on the left.
    out.push_back({sibling < level.size() ? level[sibling] : level[i], (i & 1) == 0});
    i /= 2;
  }
}

MerkleLevels merkle_levels(const std::vector<Hash32>& leaves) {
  MerkleLevels levels;
  if (leaves.empty()) return levels;
  MerkleBuilder builder;
  builder.reserve(leaves.size());
  for (const Hash32& leaf : leaves) builder.add_leaf(leaf);
  builder.finish();
  levels.reserve(builder.upper_levels().size() + 1);
  levels.push_back(leaves);
  for (const auto& level : builder.upper_levels()) levels.push_back(level);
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
  // The digest goes through leaf_hash first. An empty path therefore returns just the leaf hash,
  // which is the root of a one-leaf tree.
  Hash32 acc = leaf_hash(h, digest);
  for (const ProofStep& step : path) {
    acc = step.sibling_on_right ? node_hash(h, acc, step.sibling) : node_hash(h, step.sibling, acc);
  }
  return acc;
}

}  // namespace corvane
