// The hash-chained audit ledger. Each entry's hash is SHA-256 over: the
// sequence (8 bytes LE), the event's name, the account's bytes, the amount
// (8 bytes LE), the timestamp (8 bytes LE) and the previous entry's hash as
// its 64 hex characters (the genesis value for the first entry). The chain is
// linear; the "root" is the newest hash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orsellan/clock.h"
#include "orsellan/digest.h"

namespace orsellan {

enum class AuditEvent : std::uint8_t {
  KycVerified = 0,
  NeftTransfer = 1,
  RtgsTransfer = 2,
  LienMarked = 3,
  AccountFrozen = 4,
};

std::string_view audit_event_name(AuditEvent event);

// 64 ASCII zero digits.
inline const std::string kGenesisHash(64, '0');

struct AuditEntry {
  std::uint64_t sequence = 0;
  AuditEvent event = AuditEvent::KycVerified;
  std::string account;
  std::uint64_t amount = 0;
  EpochSeconds timestamp = 0;
  std::string previous_hash;
  HexDigest hash;
};

HexDigest audit_entry_hash(std::uint64_t sequence, AuditEvent event, std::string_view account,
                           std::uint64_t amount, EpochSeconds timestamp,
                           std::string_view previous_hash);

class RbiDpdpAuditStreamer {
 public:
  // The clock must outlive the streamer.
  explicit RbiDpdpAuditStreamer(const Clock& clock);

  // Appends one entry and returns a copy. Cannot fail; running past the
  // largest sequence number is a fatal internal error (std::overflow_error).
  AuditEntry append_event(AuditEvent event, std::string_view account, std::uint64_t amount);

  // Checks a list as a chain starting at the genesis hash; an empty list is
  // intact. Stops at the first broken entry.
  static bool verify_chain(std::span<const AuditEntry> entries);

  const std::vector<AuditEntry>& entries() const { return entries_; }
  const std::string& audit_root() const { return audit_root_; }

 private:
  std::string last_hash_;
  std::vector<AuditEntry> entries_;
  std::uint64_t next_sequence_ = 1;
  std::string audit_root_;
  const Clock* clock_;
};

}  // namespace orsellan
