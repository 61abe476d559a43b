// The log's texts: checkpoints (the note text of a signed tree head, in the
// c2sp.org/tlog-checkpoint form), inclusion proofs (the c2sp.org/tlog-proof
// form, a self-contained, offline-checkable receipt), and consistency proofs
// in a form of this program's own:
//
//   tessaline-notary/consistency-proof@v1
//   old <older tree size>
//   new <newer tree size>
//   <base64 hash>            one per line, zero or more, bottom up
//
// every line ending in a newline. Sizes and indexes are ASCII decimals with no
// leading zeros (0 itself excepted); hashes are base64 (RFC 4648, padded) of
// exactly 32 bytes.
//
// Formatting gives the one text parsing accepts for the same values; parsing
// is strict (any other spelling is refused with a message saying what is
// wrong) and bounded, and checks form only: whether sizes, indexes and hashes
// fit together is for verify_inclusion and verify_consistency.
// Signatures are not read or made here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tlog/merkle.h"

namespace tlog {

// At most this many hashes are read from an inclusion proof text (a tree of
// 2^64 leaves needs 64), and twice as many from a consistency proof text.
inline constexpr std::size_t kMaxInclusionProofHashes = 64;
inline constexpr std::size_t kMaxConsistencyProofHashes = 128;

struct Checkpoint {
  std::string origin;
  std::uint64_t size = 0;
  Hash root{};
  // Lines after the root, kept as read; checkpoint_text writes none.
  std::vector<std::string> extensions;
};

// Refuses an origin checkpoint_text cannot write: empty, not UTF-8, or
// holding a control character (a newline would end the line).
std::expected<void, std::string> check_origin(std::string_view origin);

// "<origin>\n<size>\n<base64 root>\n". The origin must pass check_origin.
std::string checkpoint_text(std::string_view origin, std::uint64_t size, const Hash& root);
// The note text of a checkpoint: its lines up to, not including, the blank
// line before the signatures. At least three non-empty lines, each ending in
// a newline; UTF-8 without control characters.
std::expected<Checkpoint, std::string> parse_checkpoint(std::string_view text);

struct InclusionProofText {
  std::uint64_t index = 0;
  std::vector<Hash> proof;
  // The opaque extra data, decoded; not authenticated by anything.
  std::optional<std::string> extra;
  // Everything after the blank line: the signed checkpoint note, verbatim.
  std::string signed_checkpoint;
};

// "c2sp.org/tlog-proof@v1\n[extra <base64>\n]index <index>\n<hash>\n...\n\n"
// followed by signed_checkpoint as given (a signed note, ending in newline).
std::string proof_text(std::uint64_t index, std::span<const Hash> proof, std::string_view signed_checkpoint,
                       std::optional<std::string_view> extra = std::nullopt);
// The signed checkpoint must be non-empty; its content is the caller's to
// check (signatures, then parse_checkpoint on the note text).
std::expected<InclusionProofText, std::string> parse_proof(std::string_view text);

struct ConsistencyProofText {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::vector<Hash> proof;
};

std::string consistency_proof_text(std::uint64_t old_size, std::uint64_t new_size, std::span<const Hash> proof);
std::expected<ConsistencyProofText, std::string> parse_consistency_proof(std::string_view text);

}  // namespace tlog
