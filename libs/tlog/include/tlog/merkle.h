// The log's Merkle tree (RFC 9162, section 2.1): leaf and node hashes, roots,
// inclusion and consistency proofs made from stored subtree hashes, and their
// verification.
//
// Stored hashes are complete subtrees, addressed by (level, index): the one
// at level L, index i covers leaves [i << L, (i + 1) << L). The caller keeps
// them (the store writes the nodes Frontier::append reports) and hands them
// over through a HashReader; every function here asks only for subtrees that
// lie inside the tree size it was given, and for O(log n) of them. A reader's
// error is a finished message, passed on unchanged.
//
// Pure computation: nothing is kept between calls; a Frontier is used by one
// thread at a time. Hashing is SHA-256 through libcrypto and does not fail.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tlog {

using Hash = std::array<std::uint8_t, 32>;

// SHA-256(0x00 || leaf).
Hash leaf_hash(std::string_view leaf);
// SHA-256(0x01 || left || right).
Hash node_hash(const Hash& left, const Hash& right);
// SHA-256 of nothing: the root of the empty tree.
Hash empty_root();

using HashReader = std::function<std::expected<Hash, std::string>(unsigned level, std::uint64_t index)>;

// The root of the tree of the first `size` leaves; empty_root() for 0. Reads
// the popcount(size) complete subtrees size is made of, largest first.
std::expected<Hash, std::string> root(std::uint64_t size, const HashReader& read);

// The Merkle tree hash of leaves [begin, end), for the ranges that are
// subtrees of some tree: begin < end and begin a multiple of the smallest
// power of two not below end - begin (every range the proofs below use). A
// complete range is read directly; others are built from their complete parts.
std::expected<Hash, std::string> subtree_hash(std::uint64_t begin, std::uint64_t end, const HashReader& read);

// The audit path of leaf `index` in the tree of `size` leaves, from the
// leaf's sibling up to a child of the root. An error when index >= size.
std::expected<std::vector<Hash>, std::string> inclusion_proof(std::uint64_t index, std::uint64_t size,
                                                              const HashReader& read);

// The proof that the tree of old_size leaves is a prefix of the tree of
// new_size leaves. An error when old_size is 0 or larger than new_size;
// empty when the sizes are equal.
std::expected<std::vector<Hash>, std::string> consistency_proof(std::uint64_t old_size, std::uint64_t new_size,
                                                                const HashReader& read);

// Both verifiers check the proof's length for the sizes given, so a proof
// with a hash too many or too few is refused as well as a wrong one.
std::expected<void, std::string> verify_inclusion(std::uint64_t index, std::uint64_t size, const Hash& leaf_hash,
                                                  std::span<const Hash> proof, const Hash& root);
// size1 must be at least 1 (a proof from the empty tree proves nothing) and
// at most size2; equal sizes need an empty proof and equal roots.
std::expected<void, std::string> verify_consistency(std::uint64_t size1, std::uint64_t size2, const Hash& root1,
                                                    const Hash& root2, std::span<const Hash> proof);

// The right edge of a tree grown from leaf 0: the complete subtrees its size
// is made of, largest first, so O(log n) hashes. Appending a leaf reports
// every complete subtree the leaf completes, which is what a store keeps;
// feeding it every leaf hash in order rebuilds those rows in one pass.
class Frontier {
 public:
  struct Node {
    unsigned level;
    std::uint64_t index;
    Hash hash;
    friend bool operator==(const Node&, const Node&) = default;
  };

  // The empty tree.
  Frontier() = default;
  // The tree of `size` leaves, from its popcount(size) stored subtrees.
  static std::expected<Frontier, std::string> from(std::uint64_t size, const HashReader& read);

  // Adds a leaf (its leaf_hash) and returns the subtrees now complete that
  // were not before: the leaf itself at level 0 first, then each parent made.
  // A tree holds at most 2^64 - 1 leaves; the caller stops there.
  std::vector<Node> append(const Hash& leaf_hash);

  Hash root() const;
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_ = 0;
  std::vector<Hash> edge_;  // one per set bit of size_, highest bit first
};

}  // namespace tlog
