// The hash-chained audit ledger. Each entry's hash is SHA-256 over: the
// sequence (8 bytes LE), the event's name, the account's bytes, the amount
// (8 bytes LE), the timestamp (8 bytes LE) and the previous entry's hash as
// its 64 hex characters (the genesis value for the first entry). The chain is
// linear; the "root" is the newest hash.
//
// An AuditLedger is a single-threaded object: it has no internal
// locking, so one thread at a time may use it.
#pragma once

#include <cstdint>
#include <optional>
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

// Throws std::invalid_argument for a value outside the enumeration.
std::string_view audit_event_name(AuditEvent event);
// The event with that name; none for a name that is not an event's.
std::optional<AuditEvent> audit_event_named(std::string_view name);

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
// The hash of an entry's fields (its own hash member plays no part).
HexDigest audit_entry_hash(const AuditEntry& entry);

// What is wrong with an entry as the successor, at expected_sequence, of the
// entry whose hash is previous_hash; none when it is sound.
std::optional<std::string> audit_entry_fault(const AuditEntry& entry, std::uint64_t expected_sequence,
                                             std::string_view previous_hash);

class AuditLedger {
 public:
  // The clock must outlive the ledger.
  explicit AuditLedger(const Clock& clock);

  // Appends one entry and returns a copy. Cannot fail; running past the
  // largest sequence number is a fatal internal error (std::overflow_error).
  AuditEntry append_event(AuditEvent event, std::string_view account, std::uint64_t amount);

  // Checks a list as a chain starting at the genesis hash; an empty list is
  // intact. Stops at the first broken entry.
  static bool verify_chain(std::span<const AuditEntry> entries);

  // Continues the ledger after an entry kept elsewhere (a store): the next
  // entry gets sequence + 1 and chains to hash. entries() holds only the
  // entries appended since.
  void resume_after(std::uint64_t sequence, std::string hash);

  const std::vector<AuditEntry>& entries() const { return entries_; }
  // The newest entry's hash; the genesis hash while there is none.
  const std::string& audit_root() const { return audit_root_; }

 private:
  std::vector<AuditEntry> entries_;
  std::uint64_t next_sequence_ = 1;
  std::string audit_root_;  // the newest hash, which the next entry chains to
  const Clock* clock_;
};

}  // namespace orsellan
