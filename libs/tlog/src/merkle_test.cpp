// The Merkle tree against the published roots and against a plain recursive
// reading of RFC 9162 (MTH, PATH, PROOF over the whole leaf list), for every
// index and size of small trees; and the number of stored hashes each
// computation reads in a large one.
#include "tlog/merkle.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <utility>

namespace tlog {
namespace {

// Expects two hex digits for each byte of the hash, 64 in all. Shorter text makes substr or stoi
// throw, which fails the test that called it, and digits past the 64th are not looked at.
Hash from_hex(std::string_view hex) {
  Hash hash{};
  for (std::size_t i = 0; i < hash.size(); ++i)
    hash[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return hash;
}

// Takes two digits per byte, so the input needs an even number of them: "2021" gives the two bytes
// 0x20 0x21, and an empty text gives an empty leaf.
std::string unhex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// The reference: RFC 9162, section 2.1, as written, over every leaf hash.
using Leaves = std::span<const Hash>;

// Needs n >= 2. For 6 it gives bit_floor(5) = 4, for 8 it gives bit_floor(7) = 4, so a full range
// is split in half. For 1 it would give 0 and the recursions below would never shrink, which is
// why they deal with single leaves first.
std::uint64_t largest_power_below(std::uint64_t n) { return std::bit_floor(n - 1); }

// Works on leaf hashes, so one leaf is its own root and is not hashed again. It shares node_hash
// and empty_root with the code under test, so a mistake in those two shows only against the fixed
// roots of the first test.
Hash mth(Leaves d) {
  if (d.empty()) return empty_root();
  if (d.size() == 1) return d[0];
  const std::size_t k = largest_power_below(d.size());
  return node_hash(mth(d.first(k)), mth(d.subspan(k)));
}

// Needs m < d.size(). The sibling is pushed after the recursion returns, which puts the hash
// nearest the leaf first. For leaf 2 of 6 the result is leaf 3, then the node over leaves 0..2,
// then the node over 4..6 (ends exclusive).
std::vector<Hash> path(std::size_t m, Leaves d) {
  if (d.size() == 1) return {};
  const std::size_t k = largest_power_below(d.size());
  std::vector<Hash> out = m < k ? path(m, d.first(k)) : path(m - k, d.subspan(k));
  out.push_back(m < k ? mth(d.subspan(k)) : mth(d.first(k)));
  return out;
}

// Here m is a count of leaves, not an index, so m == k still goes left: the old tree is then
// exactly the left child. b turns false after the first step right, and the old part's own hash
// must then be listed. From 3 to 6 leaves this gives leaf 2, leaf 3, the node over 0..2 and the
// node over 4..6.
std::vector<Hash> subproof(std::size_t m, Leaves d, bool b) {
  if (m == d.size()) return b ? std::vector<Hash>{} : std::vector<Hash>{mth(d)};
  const std::size_t k = largest_power_below(d.size());
  std::vector<Hash> out = m <= k ? subproof(m, d.first(k), b) : subproof(m - k, d.subspan(k), false);
  out.push_back(m <= k ? mth(d.subspan(k)) : mth(d.first(k)));
  return out;
}

// The stored subtrees, as a store keeps the rows Frontier::append reports.
struct Store {
  // Leaf hashes in log order, not the records themselves, since the reference functions take
  // hashes.
  std::vector<Hash> leaves;
  // Keyed by level and index: the entry covers the leaves from index << level up to, but not
  // including, (index + 1) << level.
  std::map<std::pair<unsigned, std::uint64_t>, Hash> nodes;
  Frontier frontier;

  // emplace keeps an existing entry and reports false, so a subtree that append reports a second
  // time fails the test instead of quietly replacing the first.
  void add(std::string_view leaf) {
    leaves.push_back(leaf_hash(leaf));
    for (const auto& node : frontier.append(leaves.back())) {
      const bool fresh = nodes.emplace(std::pair{node.level, node.index}, node.hash).second;
      EXPECT_TRUE(fresh) << "level " << node.level << " index " << node.index << " reported twice";
    }
  }
  // Reads only subtrees inside the first `size` leaves: one beyond is a
  // subtree the tree of that size does not have yet.
  HashReader reader(std::uint64_t size) const {
    // The reader holds a pointer to this store, so the store must outlive it and stay where it is.
    // The size is captured by value and stays fixed even if leaves are added later.
    return [this, size](unsigned level, std::uint64_t index) -> std::expected<Hash, std::string> {
      // (index + 1) << level is the end of the subtree's leaf range. Level 1, index 2 ends at leaf
      // 6, so it may be read for a tree of 6 leaves but not for one of 5.
      EXPECT_LE((index + 1) << level, size) << "read past the tree: level " << level << " index " << index;
      const auto found = nodes.find({level, index});
      if (found == nodes.end()) return std::unexpected(std::string("no such subtree"));
      return found->second;
    };
  }
};

// The records depend only on their position, so a shorter store is a prefix of a longer one. The
// frontier test relies on this when it continues one store with the leaves of another.
Store store_of(std::size_t count) {
  Store store;
  for (std::size_t i = 0; i < count; ++i) store.add("record " + std::to_string(i));
  return store;
}

TEST(Merkle, KnownRootsOfTheFirstEightTrees) {
  // The first leaf is an empty record, which is not the same as an empty tree: its hash covers the
  // prefix byte, while the empty root is the hash of no bytes at all.
  const std::string leaves[] = {"",
                                unhex("00"),
                                unhex("10"),
                                unhex("2021"),
                                unhex("3031"),
                                unhex("40414243"),
                                unhex("5051525354555657"),
                                unhex("606162636465666768696a6b6c6d6e6f")};
  // Indexed by tree size, starting with the empty tree, so there is one more root than there are
  // leaves.
  const char* roots[] = {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                         "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
                         "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
                         "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
                         "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
                         "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
                         "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
                         "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
                         "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328"};
  Store store;
  // Size 0 is checked before the first add. Each root is then computed in two ways, from the
  // frontier's edge and from the stored subtrees through the reader.
  for (std::size_t size = 0; size <= 8; ++size) {
    if (size > 0) store.add(leaves[size - 1]);
    const Hash want = from_hex(roots[size]);
    EXPECT_EQ(store.frontier.root(), want) << size;
    EXPECT_EQ(root(size, store.reader(size)), want) << size;
  }
}

TEST(Merkle, RootsAndSubtreesMatchTheReference) {
  // 70 is 64 + 4 + 2, so the sizes up to it include full trees, the sizes on either side of them,
  // and trees with several incomplete levels on the right.
  const Store store = store_of(70);
  for (std::uint64_t size = 1; size <= 70; ++size) {
    const Leaves d = Leaves(store.leaves).first(size);
    EXPECT_EQ(root(size, store.reader(size)), mth(d)) << size;
    // Every range a proof in this tree can ask for: the ones whose start is a
    // multiple of the power of two that holds them.
    for (std::uint64_t begin = 0; begin < size; ++begin)
      for (std::uint64_t end = begin + 1; end <= size; ++end) {
        const auto got = subtree_hash(begin, end, store.reader(size));
        // 4..7 holds three leaves, which fit in 4, and 4 % 4 is 0, so it is accepted. 2..5 also
        // holds three, but 2 % 4 is not 0, so it must be refused.
        if (begin % std::bit_ceil(end - begin) == 0)
          EXPECT_EQ(got, mth(d.subspan(begin, end - begin))) << begin << ".." << end;
        else
          EXPECT_FALSE(got.has_value()) << begin << ".." << end;
      }
  }
}

TEST(Merkle, InclusionProofsMatchTheReferenceAndVerify) {
  const Store store = store_of(70);
  for (std::uint64_t size = 1; size <= 70; ++size) {
    const Leaves d = Leaves(store.leaves).first(size);
    const Hash tree_root = mth(d);
    for (std::uint64_t index = 0; index < size; ++index) {
      const auto proof = inclusion_proof(index, size, store.reader(size));
      // An ASSERT and not an EXPECT, because the proof is dereferenced from here on.
      ASSERT_TRUE(proof.has_value()) << proof.error();
      EXPECT_EQ(*proof, path(index, d)) << index << " of " << size;
      EXPECT_TRUE(verify_inclusion(index, size, d[index], *proof, tree_root).has_value()) << index << " of " << size;
      // Each hash of the proof counts, and so do its length and the index.
      for (std::size_t i = 0; i < proof->size(); ++i) {
        std::vector<Hash> altered = *proof;
        // Flips one bit, in a different byte for each proof hash; the remainder keeps the position
        // inside the 32 bytes.
        altered[i][i % 32] ^= 1;
        EXPECT_FALSE(verify_inclusion(index, size, d[index], altered, tree_root).has_value());
      }
      // A tree of one leaf has an empty proof, and proof->size() - 1 would wrap around.
      if (!proof->empty()) {
        EXPECT_FALSE(verify_inclusion(index, size, d[index], std::span(*proof).first(proof->size() - 1), tree_root));
      }
      std::vector<Hash> longer = *proof;
      longer.push_back(tree_root);
      EXPECT_FALSE(verify_inclusion(index, size, d[index], longer, tree_root).has_value());
      if (size > 1) {
        // The sibling's index, 5 for 4 and 4 for 5. When the last leaf has no sibling, as with
        // index 4 of 5, the leaf before it is used. That case needs an odd size of at least 3, so
        // index - 1 cannot wrap.
        const std::uint64_t other = (index ^ 1) < size ? (index ^ 1) : index - 1;
        EXPECT_FALSE(verify_inclusion(other, size, d[index], *proof, tree_root));
      }
    }
    // An index equal to the size is the first one outside the tree.
    EXPECT_FALSE(inclusion_proof(size, size, store.reader(size)).has_value());
  }
}

TEST(Merkle, ConsistencyProofsMatchTheReferenceAndVerify) {
  const Store store = store_of(70);
  for (std::uint64_t new_size = 1; new_size <= 70; ++new_size) {
    const Leaves d = Leaves(store.leaves).first(new_size);
    const Hash new_root = mth(d);
    for (std::uint64_t old_size = 1; old_size <= new_size; ++old_size) {
      const Hash old_root = mth(d.first(old_size));
      const auto proof = consistency_proof(old_size, new_size, store.reader(new_size));
      ASSERT_TRUE(proof.has_value()) << proof.error();
      EXPECT_EQ(*proof, subproof(old_size, d, true)) << old_size << " to " << new_size;
      EXPECT_TRUE(verify_consistency(old_size, new_size, old_root, new_root, *proof).has_value())
          << old_size << " to " << new_size;
      for (std::size_t i = 0; i < proof->size(); ++i) {
        std::vector<Hash> altered = *proof;
        altered[i][i % 32] ^= 1;
        EXPECT_FALSE(verify_consistency(old_size, new_size, old_root, new_root, altered).has_value());
      }
      // Equal sizes have an empty proof, so there is nothing to cut, and old_size + 1 would run
      // past the leaves.
      if (old_size < new_size) {
        // The old root of a different tree, and a proof cut short.
        EXPECT_FALSE(verify_consistency(old_size, new_size, mth(d.first(old_size + 1)), new_root, *proof));
        EXPECT_FALSE(verify_consistency(old_size, new_size, old_root, new_root,
                                        std::span(*proof).first(proof->size() - 1)));
      }
    }
  }
}

TEST(Merkle, RefusedProofRequestsAndVerifications) {
  const Store store = store_of(5);
  const Hash some = leaf_hash("x");
  EXPECT_EQ(consistency_proof(0, 5, store.reader(5)).error(), "a consistency proof from an empty tree is not defined");
  EXPECT_FALSE(consistency_proof(5, 4, store.reader(5)).has_value());
  // The proof loop does not run when the sizes are equal, so the result is an empty proof and not
  // an error.
  EXPECT_EQ(consistency_proof(5, 5, store.reader(5)), std::vector<Hash>{});
  // The check for size zero comes before the one for equal sizes, so even two empty trees are
  // refused.
  EXPECT_EQ(verify_consistency(0, 0, empty_root(), empty_root(), {}).error(),
            "a consistency proof from an empty tree is not defined");
  EXPECT_FALSE(verify_consistency(3, 2, some, some, {}).has_value());
  EXPECT_TRUE(verify_consistency(3, 3, some, some, {}).has_value());
  EXPECT_FALSE(verify_consistency(3, 3, some, empty_root(), {}).has_value());
  EXPECT_FALSE(verify_inclusion(0, 0, some, {}, empty_root()).has_value());
  // In a tree of one leaf the leaf hash is the root and the empty proof has the right length, so
  // only the comparison of roots can refuse this.
  EXPECT_EQ(verify_inclusion(0, 1, some, {}, empty_root()).error(),
            "the inclusion proof does not lead to the checkpoint's root");
  EXPECT_TRUE(verify_inclusion(0, 1, some, {}, some).has_value());
  // Ranges no tree has, refused before anything is read.
  EXPECT_FALSE(subtree_hash(3, 3, store.reader(5)).has_value());
  EXPECT_FALSE(subtree_hash(1, 3, store.reader(5)).has_value());
  // This range and the next hold more than 2^63 leaves, where no 64-bit power of two can hold
  // them. They must be refused because they do not begin at 0, without computing that power.
  EXPECT_FALSE(subtree_hash(1, UINT64_MAX, store.reader(5)).has_value());
  EXPECT_FALSE(subtree_hash(std::uint64_t{1} << 62, UINT64_MAX, store.reader(5)).has_value());
}

TEST(Merkle, AReadersErrorIsPassedOnUnchanged) {
  // Fails on the first read, so each request below has to need at least one stored hash. A root of
  // size 0, for example, would succeed without calling it.
  const HashReader failing = [](unsigned, std::uint64_t) -> std::expected<Hash, std::string> {
    return std::unexpected(std::string("the store could not be read: disk I/O error"));
  };
  const std::string want = "the store could not be read: disk I/O error";
  EXPECT_EQ(root(6, failing).error(), want);
  EXPECT_EQ(subtree_hash(4, 6, failing).error(), want);
  EXPECT_EQ(inclusion_proof(2, 6, failing).error(), want);
  EXPECT_EQ(consistency_proof(3, 6, failing).error(), want);
  EXPECT_EQ(Frontier::from(6, failing).error(), want);
}

TEST(Merkle, AppendReportsEachSubtreeItCompletes) {
  Frontier frontier;
  const Hash a = leaf_hash("a"), b = leaf_hash("b"), c = leaf_hash("c"), d = leaf_hash("d");
  using Node = Frontier::Node;
  EXPECT_EQ(frontier.append(a), (std::vector<Node>{{0, 0, a}}));
  EXPECT_EQ(frontier.append(b), (std::vector<Node>{{0, 1, b}, {1, 0, node_hash(a, b)}}));
  // The old size 2 has its lowest bit clear, so the third leaf completes nothing above itself.
  EXPECT_EQ(frontier.append(c), (std::vector<Node>{{0, 2, c}}));
  // The old size 3 has two low bits set, so two merges follow the leaf. The vectors are compared
  // in order, which fixes the report as leaf first, then upwards.
  EXPECT_EQ(frontier.append(d), (std::vector<Node>{{0, 3, d},
                                                   {1, 1, node_hash(c, d)},
                                                   {2, 0, node_hash(node_hash(a, b), node_hash(c, d))}}));
  EXPECT_EQ(frontier.size(), 4u);
}

TEST(Merkle, AFrontierReadBackGrowsLikeTheOriginal) {
  Store store = store_of(70);
  const Store all = store_of(100);
  for (std::uint64_t size = 0; size <= 70; ++size) {
    auto frontier = Frontier::from(size, store.reader(size));
    ASSERT_TRUE(frontier.has_value());
    EXPECT_EQ(frontier->size(), size);
    EXPECT_EQ(frontier->root(), mth(Leaves(store.leaves).first(size))) << size;
    // The largest start, 70, plus 30 appends uses exactly the 100 leaves of the longer store;
    // raising either number needs a larger one.
    for (std::uint64_t more = size; more < size + 30; ++more) frontier->append(all.leaves[more]);
    EXPECT_EQ(frontier->root(), mth(Leaves(all.leaves).first(size + 30))) << size;
  }
}

// A tree too large to build: its stored hashes are made up from their
// address. The counts are what each computation reads per level.
TEST(Merkle, ALargeTreeIsReadInLogarithmicallyManyHashes) {
  const std::uint64_t size = (std::uint64_t{1} << 20) + 12345;
  std::uint64_t calls = 0;
  const HashReader reader = [&](unsigned level, std::uint64_t index) -> std::expected<Hash, std::string> {
    ++calls;
    EXPECT_LE((index + 1) << level, size);
    // The content is arbitrary, because this test checks only how many hashes are read and where,
    // not the resulting roots.
    return leaf_hash(std::to_string(level) + "/" + std::to_string(index));
  };
  // The size has 21 bits, so the bound is 42. Leaf 0 needs 6 reads for the incomplete right part
  // of 12345 leaves and 20 for the complete siblings below, 26 in all.
  const std::uint64_t bound = 2 * std::bit_width(size);
  ASSERT_TRUE(root(size, reader).has_value());
  // One read for each set bit of the size, here 7: one for 2^20 and six for 12345.
  EXPECT_EQ(calls, static_cast<std::uint64_t>(std::popcount(size)));
  // The first leaf, the middle of the complete left subtree, the first leaf to the right of it,
  // and the last two leaves.
  for (const std::uint64_t index : {std::uint64_t{0}, std::uint64_t{1} << 19, size - 12345, size - 2, size - 1}) {
    calls = 0;
    ASSERT_TRUE(inclusion_proof(index, size, reader).has_value());
    EXPECT_LE(calls, bound) << index;
  }
  for (const std::uint64_t old_size : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{1} << 20, size - 1}) {
    calls = 0;
    ASSERT_TRUE(consistency_proof(old_size, size, reader).has_value());
    EXPECT_LE(calls, bound) << old_size;
  }
  calls = 0;
  ASSERT_TRUE(Frontier::from(size, reader).has_value());
  EXPECT_EQ(calls, static_cast<std::uint64_t>(std::popcount(size)));
}

}  // namespace
}  // namespace tlog
