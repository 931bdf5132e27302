// The Merkle tree over a session's events and its inclusion paths.
//
// Leaf = SHA-256(0x00 || event digest); node = SHA-256(0x01 || left || right);
// an odd last node is paired with itself. Pure functions.
#pragma once

#include "receipts/crypto.h"
#include "receipts/event.h"

#include <cstddef>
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

Hash32 merkle_leaf_hash(const Hash32& digest);
Hash32 merkle_node_hash(const Hash32& left, const Hash32& right);

// Levels from the leaf hashes (at least one) up to the single root.
MerkleLevels merkle_levels(const std::vector<Hash32>& leaves);
// Bottom-up path of leaf `index` (below the leaf count).
std::vector<ProofStep> merkle_proof(const MerkleLevels& levels, size_t index);
Hash32 merkle_root(const MerkleLevels& levels);

// Recomputes the root from an event digest and its path.
Hash32 merkle_root_from_proof(const Hash32& digest, const std::vector<ProofStep>& path);

}  // namespace corvane
