// The log's Merkle tree: hashing through libcrypto's low-level SHA-256, and
// the RFC 9162 proof algorithms walked from the root down over stored
// subtrees, so that each costs a reader call per level and no leaf is read.
#include "tlog/merkle.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>

namespace tlog {
namespace {

std::string decimal(std::uint64_t n) { return std::to_string(n); }

// The largest power of two below n, for n >= 2: the size of the left child.
std::uint64_t split_point(std::uint64_t n) { return std::bit_floor(n - 1); }

}  // namespace

Hash leaf_hash(std::string_view leaf) {
  SHA256_CTX context;
  SHA256_Init(&context);
  const std::uint8_t prefix = 0x00;
  SHA256_Update(&context, &prefix, 1);
  SHA256_Update(&context, leaf.data(), leaf.size());
  Hash out;
  SHA256_Final(out.data(), &context);
  return out;
}

Hash node_hash(const Hash& left, const Hash& right) {
  SHA256_CTX context;
  SHA256_Init(&context);
  const std::uint8_t prefix = 0x01;
  SHA256_Update(&context, &prefix, 1);
  SHA256_Update(&context, left.data(), left.size());
  SHA256_Update(&context, right.data(), right.size());
  Hash out;
  SHA256_Final(out.data(), &context);
  return out;
}

Hash empty_root() {
  Hash out;
  SHA256(nullptr, 0, out.data());
  return out;
}

std::expected<Hash, std::string> subtree_hash(std::uint64_t begin, std::uint64_t end, const HashReader& read) {
  if (begin >= end)
    return std::unexpected("the leaf range " + decimal(begin) + ".." + decimal(end) + " is empty");
  const std::uint64_t count = end - begin;
  // The power of two holding the range; past 2^63 leaves only the whole tree.
  const bool aligned = count > (std::uint64_t{1} << 63) ? begin == 0 : begin % std::bit_ceil(count) == 0;
  if (!aligned)
    return std::unexpected("the leaf range " + decimal(begin) + ".." + decimal(end) + " is not a subtree of the log");
  // The complete subtrees, largest first; the tree over them leans right,
  // each larger one being the left child of the rest.
  std::vector<Hash> parts;
  std::uint64_t at = begin;
  for (int level = 63; level >= 0; --level) {
    if (((count >> level) & 1) == 0) continue;
    auto part = read(static_cast<unsigned>(level), at >> level);
    if (!part) return std::unexpected(std::move(part.error()));
    parts.push_back(*part);
    at += std::uint64_t{1} << level;
  }
  Hash hash = parts.back();
  for (std::size_t i = parts.size() - 1; i-- > 0;) hash = node_hash(parts[i], hash);
  return hash;
}

std::expected<Hash, std::string> root(std::uint64_t size, const HashReader& read) {
  if (size == 0) return empty_root();
  return subtree_hash(0, size, read);
}

std::expected<std::vector<Hash>, std::string> inclusion_proof(std::uint64_t index, std::uint64_t size,
                                                              const HashReader& read) {
  if (index >= size)
    return std::unexpected("leaf " + decimal(index) + " is not in the tree of size " + decimal(size));
  // PATH(m, D[begin:end]), from the root down; the proof lists it bottom up.
  std::vector<Hash> proof;
  std::uint64_t begin = 0, end = size;
  while (end - begin > 1) {
    const std::uint64_t middle = begin + split_point(end - begin);
    auto sibling = index < middle ? subtree_hash(middle, end, read) : subtree_hash(begin, middle, read);
    if (!sibling) return std::unexpected(std::move(sibling.error()));
    proof.push_back(*sibling);
    (index < middle ? end : begin) = middle;
  }
  std::reverse(proof.begin(), proof.end());
  return proof;
}

std::expected<std::vector<Hash>, std::string> consistency_proof(std::uint64_t old_size, std::uint64_t new_size,
                                                                const HashReader& read) {
  if (old_size == 0) return std::unexpected(std::string("a consistency proof from an empty tree is not defined"));
  if (old_size > new_size)
    return std::unexpected("the old tree size " + decimal(old_size) + " is larger than the new size " +
                           decimal(new_size));
  // SUBPROOF(m, D[begin:end], whole), from the root down; the proof lists it
  // bottom up. `whole` stays true while the old tree is the range's left
  // edge, where the verifier knows the old root already.
  std::vector<Hash> proof;
  std::uint64_t begin = 0, end = new_size, m = old_size;
  bool whole = true;
  while (m != end - begin) {
    const std::uint64_t k = split_point(end - begin);
    const std::uint64_t middle = begin + k;
    auto other = m <= k ? subtree_hash(middle, end, read) : subtree_hash(begin, middle, read);
    if (!other) return std::unexpected(std::move(other.error()));
    proof.push_back(*other);
    if (m <= k) {
      end = middle;
    } else {
      m -= k;
      begin = middle;
      whole = false;
    }
  }
  if (!whole) {
    auto old_part = subtree_hash(begin, end, read);
    if (!old_part) return std::unexpected(std::move(old_part.error()));
    proof.push_back(*old_part);
  }
  std::reverse(proof.begin(), proof.end());
  return proof;
}

std::expected<void, std::string> verify_inclusion(std::uint64_t index, std::uint64_t size, const Hash& leaf,
                                                  std::span<const Hash> proof, const Hash& expected_root) {
  if (index >= size)
    return std::unexpected("the leaf index " + decimal(index) + " is outside the tree of size " + decimal(size));
  const auto wrong_length = [&] {
    return std::unexpected("the inclusion proof has " + decimal(proof.size()) + " hashes, not the number leaf " +
                           decimal(index) + " of a tree of size " + decimal(size) + " needs");
  };
  std::uint64_t fn = index, sn = size - 1;
  Hash r = leaf;
  for (const Hash& p : proof) {
    if (sn == 0) return wrong_length();
    if ((fn & 1) != 0 || fn == sn) {
      r = node_hash(p, r);
      // Levels where this node has no right sibling are not in the proof.
      if ((fn & 1) == 0)
        while ((fn & 1) == 0 && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
    } else {
      r = node_hash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0) return wrong_length();
  if (r != expected_root)
    return std::unexpected(std::string("the inclusion proof does not lead to the checkpoint's root"));
  return {};
}

std::expected<void, std::string> verify_consistency(std::uint64_t size1, std::uint64_t size2, const Hash& root1,
                                                    const Hash& root2, std::span<const Hash> proof) {
  if (size1 == 0) return std::unexpected(std::string("a consistency proof from an empty tree is not defined"));
  if (size1 > size2)
    return std::unexpected("the older tree size " + decimal(size1) + " is larger than the newer size " +
                           decimal(size2));
  if (size1 == size2) {
    if (!proof.empty())
      return std::unexpected(std::string("a consistency proof between trees of the same size must be empty"));
    if (root1 != root2)
      return std::unexpected(std::string("the two trees have the same size but different roots"));
    return {};
  }
  const auto wrong_length = [&] {
    return std::unexpected("the consistency proof has " + decimal(proof.size()) +
                           " hashes, not the number trees of sizes " + decimal(size1) + " and " + decimal(size2) +
                           " need");
  };
  if (proof.empty()) return wrong_length();
  // When the old tree is a complete subtree its root starts the path; the
  // proof leaves it out.
  std::vector<Hash> path;
  path.reserve(proof.size() + 1);
  if (std::has_single_bit(size1)) path.push_back(root1);
  path.insert(path.end(), proof.begin(), proof.end());

  std::uint64_t fn = size1 - 1, sn = size2 - 1;
  while ((fn & 1) != 0) {
    fn >>= 1;
    sn >>= 1;
  }
  Hash fr = path.front(), sr = path.front();
  for (std::size_t i = 1; i < path.size(); ++i) {
    const Hash& c = path[i];
    if (sn == 0) return wrong_length();
    if ((fn & 1) != 0 || fn == sn) {
      fr = node_hash(c, fr);
      sr = node_hash(c, sr);
      if ((fn & 1) == 0)
        while ((fn & 1) == 0 && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
    } else {
      sr = node_hash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0) return wrong_length();
  if (fr != root1) return std::unexpected(std::string("the consistency proof does not lead to the older root"));
  if (sr != root2) return std::unexpected(std::string("the consistency proof does not lead to the newer root"));
  return {};
}

std::expected<Frontier, std::string> Frontier::from(std::uint64_t size, const HashReader& read) {
  Frontier frontier;
  std::uint64_t at = 0;
  for (int level = 63; level >= 0; --level) {
    if (((size >> level) & 1) == 0) continue;
    auto hash = read(static_cast<unsigned>(level), at >> level);
    if (!hash) return std::unexpected(std::move(hash.error()));
    frontier.edge_.push_back(*hash);
    at += std::uint64_t{1} << level;
  }
  frontier.size_ = size;
  return frontier;
}

std::vector<Frontier::Node> Frontier::append(const Hash& leaf) {
  std::vector<Node> made{{0, size_, leaf}};
  Hash hash = leaf;
  unsigned level = 0;
  // Each set low bit of the old size is a complete subtree of that level
  // waiting for a right sibling of equal size, which the append just made.
  while (((size_ >> level) & 1) != 0) {
    hash = node_hash(edge_.back(), hash);
    edge_.pop_back();
    ++level;
    made.push_back({level, size_ >> level, hash});
  }
  edge_.push_back(hash);
  ++size_;
  return made;
}

Hash Frontier::root() const {
  if (edge_.empty()) return empty_root();
  Hash hash = edge_.back();
  for (std::size_t i = edge_.size() - 1; i-- > 0;) hash = node_hash(edge_[i], hash);
  return hash;
}

}  // namespace tlog
