/*
 * Tests the Merkle code against a reference built straight on OpenSSL's SHA256. A leaf is SHA-256
 * of byte 0 followed by the 32-byte digest. A node is SHA-256 of byte 1, the left hash and the
 * right hash, and the last node of an odd level is paired with itself. Trees of fixed sizes and of
 * every size up to 70 are checked level by level, and every proof path is folded back to the root
 * both by merkle_root_from_proof and by ref_fold. MerkleBuilder must give the same root and paths
 * while keeping only the levels above the leaves, out-of-range calls must give empty results, and
 * the last tests tie event digests to each event's compact JSON.
 */
#include "receipts/merkle.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// ---- The reference: plain OpenSSL SHA-256, not the code under test ---------

Hash32 ref_sha256(const std::string& bytes) {
  Hash32 out;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}
// Gives the hash's 32 bytes as a string, so they can be joined after the one-byte prefix.
std::string raw(const Hash32& h) { return std::string(h.begin(), h.end()); }
Hash32 ref_leaf(const Hash32& digest) { return ref_sha256(std::string(1, '\x00') + raw(digest)); }
Hash32 ref_node(const Hash32& l, const Hash32& r) { return ref_sha256(std::string(1, '\x01') + raw(l) + raw(r)); }

// Lower-case hex, high nibble first, giving 64 characters for a Hash32; byte 0xab gives "ab".
std::string hex(const Hash32& h) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Event digests stand-ins: SHA-256 of distinct byte strings.
std::vector<Hash32> digests(size_t n) {
  std::vector<Hash32> out;
  for (size_t i = 0; i < n; ++i) out.push_back(ref_sha256("event " + std::to_string(i)));
  return out;
}
std::vector<Hash32> ref_leaves(const std::vector<Hash32>& ds) {
  std::vector<Hash32> out;
  for (const auto& d : ds) out.push_back(ref_leaf(d));
  return out;
}

// Folds a path with the reference hashes.
Hash32 ref_fold(const Hash32& digest, const std::vector<ProofStep>& path) {
  Hash32 h = ref_leaf(digest);
  for (const auto& s : path) h = s.sibling_on_right ? ref_node(h, s.sibling) : ref_node(s.sibling, h);
  return h;
}

// Checks every path of the tree: its length, and that it leads back to the root
// both through merkle_root_from_proof and through the reference hashes.
void expect_every_path_verifies(const std::vector<Hash32>& ds, const MerkleLevels& levels, const Hash32& root,
                                size_t want_len) {
  for (size_t j = 0; j < ds.size(); ++j) {
    const auto path = merkle_proof(levels, j);
    EXPECT_EQ(path.size(), want_len) << "leaf " << j;
    EXPECT_EQ(merkle_root_from_proof(ds[j], path), root) << "leaf " << j;
    EXPECT_EQ(ref_fold(ds[j], path), root) << "leaf " << j;
  }
}

struct Tree {
  std::vector<Hash32> ds;
  MerkleLevels levels;
  Hash32 root;
};
// levels[0] holds the leaf hashes and the last level holds only the root.
Tree build(size_t n) {
  Tree t;
  t.ds = digests(n);
  t.levels = merkle_levels(merkle_leaf_hashes(t.ds));
  t.root = merkle_root(t.levels);
  return t;
}

// ---- Hashes ----------------------------------------------------------------

TEST(MerkleHash, LeafIsSha256OfZeroAndDigest) {
  for (const auto& d : digests(4)) EXPECT_EQ(merkle_leaf_hash(d), ref_leaf(d));
  // A fixed value, computed independently (Python's hashlib).
  EXPECT_EQ(hex(merkle_leaf_hash(ref_sha256("a"))), "a23bd5b06da9048238a65b3f1d9d0b9e15fae3dde262688e6489aa4c763d1820");
}

TEST(MerkleHash, NodeIsSha256OfOneLeftRight) {
  const auto ds = digests(3);
  EXPECT_EQ(merkle_node_hash(ds[0], ds[1]), ref_node(ds[0], ds[1]));
  EXPECT_EQ(merkle_node_hash(ds[1], ds[0]), ref_node(ds[1], ds[0]));
  // Swapping the children gives another hash, while a node over the same hash twice is allowed;
  // that is how an odd last node is paired.
  EXPECT_NE(merkle_node_hash(ds[0], ds[1]), merkle_node_hash(ds[1], ds[0]));
  EXPECT_EQ(merkle_node_hash(ds[2], ds[2]), ref_node(ds[2], ds[2]));
}

TEST(MerkleHash, LeafAndNodeAreDomainSeparated) {
  // A leaf never equals a node over the same bytes.
  const auto ds = digests(2);
  // The right-hand values leave out the prefix byte, so these inequalities show that the 0 and 1
  // prefixes change the result.
  EXPECT_NE(merkle_leaf_hash(ds[0]), ref_sha256(raw(ds[0])));
  EXPECT_NE(merkle_node_hash(ds[0], ds[1]), ref_sha256(raw(ds[0]) + raw(ds[1])));
}

TEST(MerkleHash, LeafHashesInOrder) {
  const auto ds = digests(7);
  EXPECT_EQ(merkle_leaf_hashes(ds), ref_leaves(ds));
  // An empty list of digests gives an empty list of leaves.
  EXPECT_TRUE(merkle_leaf_hashes({}).empty());
}

// ---- Trees of the Part's sizes -----------------------------------------------

TEST(MerkleTree, OneLeaf) {
  // With one leaf there is a single level, the root is that leaf's hash, and the path has no
  // steps.
  const Tree t = build(1);
  const Hash32 l0 = ref_leaf(t.ds[0]);
  ASSERT_EQ(t.levels.size(), 1u);
  EXPECT_EQ(t.levels[0], (std::vector<Hash32>{l0}));
  EXPECT_EQ(t.root, l0);
  EXPECT_TRUE(merkle_proof(t.levels, 0).empty());
  EXPECT_EQ(merkle_root_from_proof(t.ds[0], {}), l0);
}

TEST(MerkleTree, TwoLeaves) {
  const Tree t = build(2);
  const Hash32 l0 = ref_leaf(t.ds[0]), l1 = ref_leaf(t.ds[1]);
  ASSERT_EQ(t.levels.size(), 2u);
  EXPECT_EQ(t.levels[0], (std::vector<Hash32>{l0, l1}));
  EXPECT_EQ(t.root, ref_node(l0, l1));
  // Leaf 0's sibling l1 sits to its right, and leaf 1's sibling l0 sits to its left.
  EXPECT_EQ(merkle_proof(t.levels, 0), (std::vector<ProofStep>{{l1, true}}));
  EXPECT_EQ(merkle_proof(t.levels, 1), (std::vector<ProofStep>{{l0, false}}));
  expect_every_path_verifies(t.ds, t.levels, t.root, 1);
}

TEST(MerkleTree, ThreeLeavesPairTheLastWithItself) {
  const Tree t = build(3);
  const Hash32 l0 = ref_leaf(t.ds[0]), l1 = ref_leaf(t.ds[1]), l2 = ref_leaf(t.ds[2]);
  const Hash32 a = ref_node(l0, l1), b = ref_node(l2, l2);
  ASSERT_EQ(t.levels.size(), 3u);
  EXPECT_EQ(t.levels[1], (std::vector<Hash32>{a, b}));
  EXPECT_NE(t.levels[1][1], l2);  // paired with itself, not promoted
  EXPECT_EQ(t.root, ref_node(a, b));
  EXPECT_EQ(merkle_proof(t.levels, 0), (std::vector<ProofStep>{{l1, true}, {b, true}}));
  EXPECT_EQ(merkle_proof(t.levels, 1), (std::vector<ProofStep>{{l0, false}, {b, true}}));
  // Leaf 2 is first paired with itself, so its first step is itself on the right. Its parent b is
  // the right child of the root, so a comes in on the left.
  EXPECT_EQ(merkle_proof(t.levels, 2), (std::vector<ProofStep>{{l2, true}, {a, false}}));
  expect_every_path_verifies(t.ds, t.levels, t.root, 2);
}

TEST(MerkleTree, ThreeLeavesFixedRoot) {
  // Digests SHA-256("a"), ("b"), ("c"); root computed with Python's hashlib.
  const std::vector<Hash32> ds = {ref_sha256("a"), ref_sha256("b"), ref_sha256("c")};
  EXPECT_EQ(hex(merkle_root(merkle_levels(merkle_leaf_hashes(ds)))),
            "9d33f58b8278558c024289455085c05d2037eedf3fb1938c8e8c49a10603f687");
}

TEST(MerkleTree, FiveLeaves) {
  const Tree t = build(5);
  const auto l = ref_leaves(t.ds);
  const Hash32 a = ref_node(l[0], l[1]), b = ref_node(l[2], l[3]), c = ref_node(l[4], l[4]);
  const Hash32 d = ref_node(a, b), e = ref_node(c, c);
  ASSERT_EQ(t.levels.size(), 4u);  // three levels above the leaves: 3, 2, 1
  EXPECT_EQ(t.levels[0], l);
  EXPECT_EQ(t.levels[1], (std::vector<Hash32>{a, b, c}));
  EXPECT_EQ(t.levels[2], (std::vector<Hash32>{d, e}));
  EXPECT_EQ(t.levels[3], (std::vector<Hash32>{ref_node(d, e)}));
  EXPECT_EQ(t.root, ref_node(d, e));
  // Event 4 is paired with itself at level 0 and its parent at level 1.
  EXPECT_EQ(merkle_proof(t.levels, 4), (std::vector<ProofStep>{{l[4], true}, {c, true}, {d, false}}));
  // For leaf 2, l[3] is on the right. Then a is on the left, since b is d's right child, and then
  // e is on the right.
  EXPECT_EQ(merkle_proof(t.levels, 2), (std::vector<ProofStep>{{l[3], true}, {a, false}, {e, true}}));
  expect_every_path_verifies(t.ds, t.levels, t.root, 3);
}

TEST(MerkleTree, EightLeaves) {
  const Tree t = build(8);
  const auto l = ref_leaves(t.ds);
  const Hash32 n01 = ref_node(l[0], l[1]), n23 = ref_node(l[2], l[3]);
  const Hash32 n45 = ref_node(l[4], l[5]), n67 = ref_node(l[6], l[7]);
  const Hash32 n03 = ref_node(n01, n23), n47 = ref_node(n45, n67);
  ASSERT_EQ(t.levels.size(), 4u);
  EXPECT_EQ(t.levels[1], (std::vector<Hash32>{n01, n23, n45, n67}));
  EXPECT_EQ(t.levels[2], (std::vector<Hash32>{n03, n47}));
  EXPECT_EQ(t.root, ref_node(n03, n47));
  // Leaf 5 is binary 101, and its bits, low first, put the siblings left, right, left: l[4], n67,
  // then n03. Leaf 7 is 111, so every sibling is on the left.
  EXPECT_EQ(merkle_proof(t.levels, 5), (std::vector<ProofStep>{{l[4], false}, {n67, true}, {n03, false}}));
  EXPECT_EQ(merkle_proof(t.levels, 7), (std::vector<ProofStep>{{l[6], false}, {n45, false}, {n03, false}}));
  expect_every_path_verifies(t.ds, t.levels, t.root, 3);
}

TEST(MerkleTree, LevelSizesAndPathLengths) {
  // Each level holds half the nodes of the one below, rounded up, so n leaves give ceil(log2 n) +
  // 1 levels. For example, n = 5 gives 5, 3, 2, 1, which is four levels and paths of three steps.
  // The while loop finds the least power of two at or above n, and n = 1 gives zero steps.
  for (size_t n = 1; n <= 70; ++n) {
    const Tree t = build(n);
    size_t want_len = 0;
    while ((size_t{1} << want_len) < n) ++want_len;  // ceil(log2 n)
    ASSERT_EQ(t.levels.size(), want_len + 1) << n;
    for (size_t k = 0; k + 1 < t.levels.size(); ++k) {
      EXPECT_EQ(t.levels[k + 1].size(), (t.levels[k].size() + 1) / 2) << n;
    }
    EXPECT_EQ(t.levels.back().size(), 1u);
    // Every level is the node hashes of the one below, recomputed by reference.
    for (size_t k = 0; k + 1 < t.levels.size(); ++k) {
      const auto& below = t.levels[k];
      for (size_t i = 0; i < t.levels[k + 1].size(); ++i) {
        // When the level below has an odd count, its last node is hashed with itself.
        const Hash32& right = 2 * i + 1 < below.size() ? below[2 * i + 1] : below[2 * i];
        EXPECT_EQ(t.levels[k + 1][i], ref_node(below[2 * i], right)) << n << " " << k << " " << i;
      }
    }
    expect_every_path_verifies(t.ds, t.levels, t.root, want_len);
  }
}

// Leaves handed over one at a time, the leaves themselves not kept: the
// same root and, with each leaf's neighbour given, the same paths.
TEST(MerkleTree, BuilderKeepsOnlyTheUpperLevelsAndGivesTheSamePaths) {
  for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 32, 33, 70}) {
    const Tree t = build(n);
    MerkleBuilder b;
    b.reserve(n);
    // Only the leaf level is fed in. The builder then holds one level fewer than merkle_levels,
    // since the leaves are not stored.
    for (const Hash32& leaf : t.levels.front()) b.add_leaf(leaf);
    b.finish();
    EXPECT_EQ(b.root(), t.root) << n;
    EXPECT_EQ(b.upper_levels().size(), t.levels.size() - 1) << n;
    std::vector<ProofStep> path;
    for (size_t j = 0; j < n; ++j) {
      // Because the builder does not keep leaves, the caller supplies the leaf's neighbour. j ^ 1
      // flips the low bit to give the partner, so 4 pairs with 5 and 5 with 4. An odd last leaf
      // with no partner is its own neighbour.
      const Hash32& neighbour = (j ^ 1) < n ? t.levels.front()[j ^ 1] : t.levels.front()[j];
      // The same vector is reused for every leaf, so path must replace its contents rather than
      // append to them.
      b.path(j, neighbour, path);
      EXPECT_EQ(path, merkle_proof(t.levels, j)) << n << " leaf " << j;
    }
  }
  // A builder finished with no leaves returns a value-initialized Hash32 as its root.
  MerkleBuilder none;
  none.finish();
  EXPECT_EQ(none.root(), Hash32{});
}

TEST(MerkleTree, OrderOfLeavesMatters) {
  auto ds = digests(5);
  const Hash32 before = merkle_root(merkle_levels(merkle_leaf_hashes(ds)));
  // The same digests in another order must give a different root.
  std::swap(ds[1], ds[3]);
  EXPECT_NE(merkle_root(merkle_levels(merkle_leaf_hashes(ds))), before);
}

// Flipping one bit of any sibling misses the root. Flipping a step's side misses it too, except at
// leaf 4's first two steps: there the sibling equals the running hash (l[4], then c), so the side
// makes no difference. A changed digest misses the root, and so does an empty path.
TEST(MerkleTree, TamperedPathsMissTheRoot) {
  const Tree t = build(5);
  for (size_t j = 0; j < t.ds.size(); ++j) {
    const auto path = merkle_proof(t.levels, j);
    for (size_t s = 0; s < path.size(); ++s) {
      auto flipped = path;
      flipped[s].sibling[0] ^= 1;
      EXPECT_NE(merkle_root_from_proof(t.ds[j], flipped), t.root);
      // Swapping sides fails too, except where a node is paired with itself.
      auto swapped = path;
      swapped[s].sibling_on_right = !swapped[s].sibling_on_right;
      const bool self_pair = j == 4 && s < 2;
      EXPECT_EQ(merkle_root_from_proof(t.ds[j], swapped) == t.root, self_pair) << j << " " << s;
    }
    auto other = t.ds[j];
    other[31] ^= 0x80;
    EXPECT_NE(merkle_root_from_proof(other, path), t.root);
    EXPECT_NE(merkle_root_from_proof(t.ds[j], {}), t.root);
  }
}

// ---- Out-of-contract calls: no crash, empty results -------------------------

TEST(MerkleTree, NoLeavesGiveNoLevels) {
  // With no leaves there are no levels. The root is a value-initialized Hash32 and the proof is
  // empty, rather than the calls failing.
  const MerkleLevels none = merkle_levels({});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(merkle_root(none), Hash32{});
  EXPECT_TRUE(merkle_proof(none, 0).empty());
}

// Any index at or past the leaf count gives an empty path, up to SIZE_MAX.
TEST(MerkleTree, IndexOutsideTheTreeGivesEmptyPath) {
  const Tree t = build(3);
  EXPECT_TRUE(merkle_proof(t.levels, 3).empty());
  EXPECT_TRUE(merkle_proof(t.levels, 1000).empty());
  EXPECT_TRUE(merkle_proof(t.levels, SIZE_MAX).empty());
}

TEST(MerkleTree, LevelsNotBuiltByMerkleLevelsDoNotCrash) {
  // The middle level is empty and the sizes do not halve, so merkle_proof must stop without
  // reading past a level. An empty top level gives a value-initialized root.
  MerkleLevels odd = {digests(4), {}, digests(1)};
  EXPECT_TRUE(merkle_proof(odd, 3).empty());
  MerkleLevels empty_top = {digests(2), {}};
  EXPECT_EQ(merkle_root(empty_top), Hash32{});
}

// Eight threads each build the same 33-leaf tree twenty times, each writing only its own slot of
// roots. Every root must match, so calls on different threads must not disturb each other.
TEST(MerkleTree, SameResultsOnManyThreads) {
  const Tree want = build(33);
  std::vector<Hash32> roots(8);
  std::vector<std::thread> threads;
  for (auto& r : roots) {
    threads.emplace_back([&r] {
      for (int i = 0; i < 20; ++i) r = build(33).root;
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : roots) EXPECT_EQ(r, want.root);
}

// ---- Over real events (needs event.cpp's compact form) ------------------------

UtcTime t0900(std::chrono::nanoseconds extra = std::chrono::nanoseconds(0)) {
  // Returns 09:00 UTC on 2025-03-01 plus an offset. A negative offset gives an earlier time, as
  // for the gap's start one hour before.
  return UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) + 9h + extra;
}

// Five events of four kinds. The paste with every optional left empty shows nulls being written,
// and the gap lists no unchanged files.
std::vector<Event> sample_events() {
  return {
      {t0900(), ContentCopied{"(unknown)", 42}},
      {t0900(5s + 250ms), ContentPasted{std::nullopt, std::nullopt, "(unknown)", std::nullopt, 0}},
      {t0900(1h), CoverageGap{t0900(-1h), t0900(1h), "machine asleep or suspended", {}}},
      {t0900(2h), FileSave{std::string(64, 'a'), "txt", "notes.txt"}},
      {t0900(3h), ContentCopied{"chatgpt.com", 7}},
  };
}

// event_canonical_bytes must match event_json for every event. Members keep their declared order
// rather than being sorted, the kind tag comes first inside kind, nulls are written out, and a
// fraction is given as three digits (.250).
TEST(MerkleEvents, CanonicalBytesAreTheCompactForm) {
  const auto events = sample_events();
  // The worked examples, byte for byte.
  EXPECT_EQ(
      event_canonical_bytes(events[0]),
      R"j({"timestamp":"2025-03-01T09:00:00Z","kind":{"kind":"content_copied","source_app":"(unknown)","length":42}})j");
  EXPECT_EQ(
      event_canonical_bytes(events[1]),
      R"j({"timestamp":"2025-03-01T09:00:05.250Z","kind":{"kind":"content_pasted","source_app":null,"source_age_secs":null,"destination_app":"(unknown)","destination_doc_title":null,"length":0}})j");
  EXPECT_EQ(
      event_canonical_bytes(events[2]),
      R"j({"timestamp":"2025-03-01T10:00:00Z","kind":{"kind":"coverage_gap","from":"2025-03-01T08:00:00Z","to":"2025-03-01T10:00:00Z","reason":"machine asleep or suspended","unchanged_files":[]}})j");
  for (const auto& e : events) EXPECT_EQ(event_canonical_bytes(e), event_json(e));
}

// event_digest is SHA-256 of the event's JSON. The Merkle leaf adds the 0 prefix on top of that,
// so the two never coincide.
TEST(MerkleEvents, DigestIsSha256OfTheBytesNotTheLeafHash) {
  for (const auto& e : sample_events()) {
    const Hash32 d = event_digest(e);
    EXPECT_EQ(d, ref_sha256(event_json(e)));
    // leaf_hash_hex carries this digest, which differs from the leaf hash.
    EXPECT_NE(d, merkle_leaf_hash(d));
  }
}

TEST(MerkleEvents, BatchDigestsMatchOneByOne) {
  const auto events = sample_events();
  const auto ds = event_digests(events);
  ASSERT_EQ(ds.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(ds[i], event_digest(events[i]));
  EXPECT_TRUE(event_digests({}).empty());
}

// Five events give the five-leaf shape: the last leaf is paired with itself, and then its parent c
// is paired with itself.
TEST(MerkleEvents, SessionTreeAndPaths) {
  const auto events = sample_events();
  const auto ds = event_digests(events);
  const auto levels = merkle_levels(merkle_leaf_hashes(ds));
  const Hash32 root = merkle_root(levels);
  const auto l = ref_leaves(ds);
  const Hash32 c = ref_node(l[4], l[4]);
  const Hash32 want = ref_node(ref_node(ref_node(l[0], l[1]), ref_node(l[2], l[3])), ref_node(c, c));
  EXPECT_EQ(root, want);
  expect_every_path_verifies(ds, levels, root, 3);
}

// Swapping two events in place changes the root, even though the set of events is the same.
TEST(MerkleEvents, TwoSessionsDifferingOnlyInOrder) {
  auto events = sample_events();
  const Hash32 a = merkle_root(merkle_levels(merkle_leaf_hashes(event_digests(events))));
  std::swap(events[0], events[3]);
  const Hash32 b = merkle_root(merkle_levels(merkle_leaf_hashes(event_digests(events))));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane
