// The Merkle tree over a session's events and its inclusion paths.
//
// Leaf = SHA-256(0x00 || event digest); node = SHA-256(0x01 || left || right);
// an odd last node is paired with itself. Pure functions: thread-safe, no
// state between calls (each thread reuses one digest context of its own, so
// no hash allocates).
#pragma once

#include "base/crypto.h"
#include "receipts/event.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane {

struct ProofStep {
  Hash32 sibling;
  bool sibling_on_right = false;
  friend bool operator==(const ProofStep&, const ProofStep&) = default;
};

using MerkleLevels = std::vector<std::vector<Hash32>>;

// The event's compact JSON, and its SHA-256.
std::string event_canonical_bytes(const Event& e);
Hash32 event_digest(const Event& e);
// The digests of many events, in order, through one reused byte buffer.
std::vector<Hash32> event_digests(std::span<const Event> events);

Hash32 merkle_leaf_hash(const Hash32& digest);
Hash32 merkle_node_hash(const Hash32& left, const Hash32& right);
// merkle_leaf_hash of each digest, in order.
std::vector<Hash32> merkle_leaf_hashes(std::span<const Hash32> digests);

// Levels from the leaf hashes (level 0) up to the single root (last level).
// No leaves give no levels (an empty list).
MerkleLevels merkle_levels(const std::vector<Hash32>& leaves);
// Bottom-up path of leaf `index`, one step per level below the last. An index
// not below the leaf count (or empty levels) gives an empty path, which is
// also the valid path of a one-leaf tree: callers ask only for their leaves.
std::vector<ProofStep> merkle_proof(const MerkleLevels& levels, size_t index);
// The only entry of the last level; all zero bytes for empty levels.
Hash32 merkle_root(const MerkleLevels& levels);

// The tree built from leaf hashes handed over one at a time, in order,
// keeping every level but the leaves (about 32 bytes a leaf instead of 64):
// a receipt recomputes a leaf's neighbour from its event when it needs it.
// Same tree, root and paths as merkle_levels and merkle_proof.
class MerkleBuilder {
 public:
  // Room for this many leaves, so that no level holds more than it needs.
  void reserve(size_t leaves);
  void add_leaf(const Hash32& leaf);
  size_t leaf_count() const { return count_; }
  // Pairs the last node of every odd level with itself, up to the root.
  // Once, after the last leaf; a tree without leaves has the all-zero root.
  void finish();

  // After finish: the levels above the leaves, level 1 first, the root's
  // last (none for one leaf), and the root.
  const MerkleLevels& upper_levels() const { return upper_; }
  const Hash32& root() const { return root_; }
  // After finish: the bottom-up path of leaf `index` (below leaf_count) into
  // out, given the leaf hash of its neighbour at level 0: the leaf with the
  // index's lowest bit flipped, or the leaf itself when there is none.
  void path(size_t index, const Hash32& neighbour, std::vector<ProofStep>& out) const;

 private:
  void push(size_t level, const Hash32& node);  // onto upper_[level], carrying pairs up

  MerkleLevels upper_;
  std::optional<Hash32> pending_;  // a leaf still waiting for its right neighbour
  Hash32 root_{};
  size_t count_ = 0;
};

// Recomputes the root from an event digest and its path.
Hash32 merkle_root_from_proof(const Hash32& digest, const std::vector<ProofStep>& path);

}  // namespace corvane
