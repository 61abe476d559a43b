/*
 * Builds and checks the chain of audit entries. append_event hashes the event's fields with the
 * time, the next sequence number and the newest hash, then makes the result the new root, so each
 * entry depends on those before it. Both checks recompute hashes with the same function:
 * verify_chain walks a list from the genesis hash, while audit_entry_fault judges one entry
 * against the position and hash its caller expects.
 */
#include "orsellan/audit_ledger.h"

#include <limits>
#include <stdexcept>

#include "orsellan/byte_order.h"

namespace orsellan {

std::string_view audit_event_name(AuditEvent event) {
  // These names are hashed, so changing one changes the hash of every entry with that event.
  switch (event) {
    case AuditEvent::KycVerified: return "KycVerified";
    case AuditEvent::NeftTransfer: return "NeftTransfer";
    case AuditEvent::RtgsTransfer: return "RtgsTransfer";
    case AuditEvent::LienMarked: return "LienMarked";
    case AuditEvent::AccountFrozen: return "AccountFrozen";
  }
  // An out-of-range value has no name; hashing it as empty would be silent.
  throw std::invalid_argument("unknown audit event");
}

HexDigest audit_entry_hash(std::uint64_t sequence, AuditEvent event, std::string_view account,
                           std::uint64_t amount, EpochSeconds timestamp,
                           std::string_view previous_hash) {
  // Two buffers, because the name and the account are hashed between the integers. For KycVerified
  // on ACC_HDFC_8819 the input is 8 + 11 + 13 + 16 + 64 = 112 bytes.
  std::string head;
  append_u64_le(head, sequence);
  std::string tail;
  append_u64_le(tail, amount);
  append_u64_le(tail, timestamp);
  return hex_lower(Sha256()
                       .update(head)
                       .update(audit_event_name(event))
                       .update(account)
                       .update(tail)
                       .update(previous_hash)
                       .finish());
}

std::optional<AuditEvent> audit_event_named(std::string_view name) {
  // A new event must be added to this list too, or its name is never found.
  for (AuditEvent event : {AuditEvent::KycVerified, AuditEvent::NeftTransfer, AuditEvent::RtgsTransfer,
                           AuditEvent::LienMarked, AuditEvent::AccountFrozen}) {
    if (audit_event_name(event) == name) return event;
  }
  return std::nullopt;
}

HexDigest audit_entry_hash(const AuditEntry& e) {
  return audit_entry_hash(e.sequence, e.event, e.account, e.amount, e.timestamp, e.previous_hash);
}

// Only the first difference is reported, in the order sequence, link, contents.
std::optional<std::string> audit_entry_fault(const AuditEntry& entry, std::uint64_t expected_sequence,
                                             std::string_view previous_hash) {
  if (entry.sequence != expected_sequence) {
    return "sequence is " + std::to_string(entry.sequence) + ", expected " + std::to_string(expected_sequence);
  }
  if (entry.previous_hash != previous_hash) {
    // Entry 1 has no predecessor to name, so its message speaks of the genesis hash.
    return expected_sequence == 1 ? std::string("previous hash is not the genesis hash")
                                  : "previous hash differs from the hash of entry " +
                                        std::to_string(expected_sequence - 1);
  }
  if (audit_entry_hash(entry) != entry.hash) return "hash does not match the entry's contents";
  return std::nullopt;
}

AuditLedger::AuditLedger(const Clock& clock)
    : audit_root_(kGenesisHash), clock_(&clock) {}

AuditEntry AuditLedger::append_event(AuditEvent event, std::string_view account,
                                              std::uint64_t amount) {
  AuditEntry entry;
  entry.timestamp = clock_->now();
  // Tested before the increment, so the counter never wraps and a throw leaves the ledger
  // unchanged. The largest number given out is 2^64 - 2.
  if (next_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    throw std::overflow_error("audit streamer: sequence numbers exhausted");
  }
  entry.sequence = next_sequence_++;
  entry.event = event;
  entry.account = std::string(account);
  entry.amount = amount;
  entry.previous_hash = audit_root_;
  // Must run before audit_root_ is replaced, since the entry chains to the old root.
  entry.hash = audit_entry_hash(entry.sequence, event, account, amount, entry.timestamp, audit_root_);
  audit_root_ = entry.hash;
  entries_.push_back(entry);
  return entry;
}

void AuditLedger::resume_after(std::uint64_t sequence, std::string hash) {
  // After resuming at 2, the next entry gets 3.
  next_sequence_ = sequence + 1;
  audit_root_ = std::move(hash);
  entries_.clear();
}

// Sequence numbers count here only through the hash; audit_entry_fault is the check that compares
// them with an expected number.
bool AuditLedger::verify_chain(std::span<const AuditEntry> entries) {
  std::string expected_previous = kGenesisHash;
  for (const AuditEntry& entry : entries) {
    if (entry.previous_hash != expected_previous) return false;
    const HexDigest hash = audit_entry_hash(entry.sequence, entry.event, entry.account,
                                            entry.amount, entry.timestamp, expected_previous);
    if (hash != entry.hash) return false;
    expected_previous = entry.hash;
  }
  return true;
}

}  // namespace orsellan
