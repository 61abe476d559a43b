// The audit ledger's tests: worked-example hashes, chaining, every break found, resuming.
#include "orsellan/audit_ledger.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "orsellan/testing.h"

namespace orsellan {
namespace {

// Sets the clock itself, so the hashes do not depend on the time it was created with. The entries
// are returned as a copy, which tests can alter without touching the ledger.
std::vector<AuditEntry> worked_example_ledger(FixedClock& clock, AuditLedger& s) {
  clock.set(k2026);
  s.append_event(AuditEvent::KycVerified, "ACC_HDFC_8819", 0);
  s.append_event(AuditEvent::RtgsTransfer, "ACC_HDFC_8819", 25000000);
  s.append_event(AuditEvent::LienMarked, "", 1);
  return s.entries();
}

TEST(AuditLedger, NewLedgerIsEmptyAndIntact) {
  FixedClock clock(0);
  AuditLedger s(clock);
  EXPECT_TRUE(s.entries().empty());
  EXPECT_EQ(s.audit_root(), std::string(64, '0'));
  EXPECT_TRUE(AuditLedger::verify_chain(s.entries()));
}

TEST(AuditLedger, WorkedExampleHashesAndChaining) {
  FixedClock clock(0);
  AuditLedger s(clock);
  const auto entries = worked_example_ledger(clock, s);
  EXPECT_EQ(entries[0].sequence, 1u);
  EXPECT_EQ(entries[0].previous_hash, kGenesisHash);
  // Literal hashes pin the hashed layout. Appending and verifying share one hash function, so a
  // change of layout would still pass verify_chain and show only here.
  EXPECT_EQ(entries[0].hash, "9791d6876aee1d4fd6a81481d69690c867f47683b37f74fde36097ce342cf0e7");
  EXPECT_EQ(entries[1].sequence, 2u);
  EXPECT_EQ(entries[1].previous_hash, entries[0].hash);
  EXPECT_EQ(entries[1].hash, "a6e49f86773a05a572c6fa0808a30f25756d815035474af8168f4583a348e5af");
  EXPECT_EQ(s.audit_root(), entries[2].hash);
  EXPECT_TRUE(AuditLedger::verify_chain(entries));
}

TEST(AuditLedger, SameInputsSameSecondStillDiffer) {
  FixedClock clock(k2026);
  AuditLedger s(clock);
  const AuditEntry a = s.append_event(AuditEvent::NeftTransfer, "A", 5);
  const AuditEntry b = s.append_event(AuditEvent::NeftTransfer, "A", 5);
  // The sequence and the previous hash differ even though event, account, amount and time are
  // equal.
  EXPECT_NE(a.hash, b.hash);
}

TEST(AuditLedger, VerifyChainFindsEveryBreak) {
  FixedClock clock(0);
  AuditLedger s(clock);
  const auto good = worked_example_ledger(clock, s);

  using Change = std::function<void(std::vector<AuditEntry>&)>;
  // Changed fields leave the stored hash as it was, so recomputing exposes them. A swap, a drop or
  // an altered previous_hash fails the link test first. Changes to the last entry, e[2], matter
  // because no successor would reveal them: its own hash must be recomputed.
  const std::pair<const char*, Change> breaks[] = {
      {"sequence", [](auto& e) { e[1].sequence = 9; }},
      {"event", [](auto& e) { e[1].event = AuditEvent::NeftTransfer; }},
      {"account", [](auto& e) { e[0].account = "ACC_HDFC_8818"; }},
      {"amount", [](auto& e) { e[1].amount += 1; }},
      {"timestamp", [](auto& e) { e[2].timestamp += 1; }},
      {"previous_hash", [](auto& e) { e[1].previous_hash[5] ^= 1; }},
      {"hash", [](auto& e) { e[2].hash[0] = e[2].hash[0] == 'a' ? 'b' : 'a'; }},
      {"hash upper case", [](auto& e) { e[0].hash = upper_cased(e[0].hash); }},
      {"swapped entries", [](auto& e) { std::swap(e[0], e[1]); }},
      {"first dropped", [](auto& e) { e.erase(e.begin()); }},
      {"middle dropped", [](auto& e) { e.erase(e.begin() + 1); }},
  };
  for (const auto& [name, change] : breaks) {
    // Each change starts from a fresh copy, so no break can hide behind an earlier one.
    auto entries = good;
    change(entries);
    EXPECT_FALSE(AuditLedger::verify_chain(entries)) << name;
  }
  // Nothing in a list says how long it should be. The missing end shows only when the last hash is
  // compared with s.audit_root().
  auto shorter = good;
  shorter.pop_back();
  EXPECT_TRUE(AuditLedger::verify_chain(shorter)) << "a prefix is a valid chain";
}

TEST(AuditLedger, ResumedLedgerContinuesTheSameChain) {
  FixedClock clock(0);
  AuditLedger whole(clock);
  const auto entries = worked_example_ledger(clock, whole);
  // Shares the clock that worked_example_ledger has set to k2026, so the third entry gets the same
  // timestamp. Without that the hashes could not agree.
  AuditLedger resumed(clock);
  resumed.resume_after(entries[1].sequence, entries[1].hash);
  const AuditEntry third = resumed.append_event(AuditEvent::LienMarked, "", 1);
  EXPECT_EQ(third.sequence, entries[2].sequence);
  EXPECT_EQ(third.hash, entries[2].hash);
  // Entries 1 and 2 belong to the other ledger; this one holds just what it appended.
  EXPECT_EQ(resumed.entries().size(), 1u);
}

TEST(AuditLedger, EntryFaultsNameWhatDiffers) {
  FixedClock clock(0);
  AuditLedger s(clock);
  const auto entries = worked_example_ledger(clock, s);
  EXPECT_EQ(audit_entry_fault(entries[0], 1, kGenesisHash), std::nullopt);
  EXPECT_EQ(audit_entry_fault(entries[1], 2, entries[0].hash), std::nullopt);
  // The amount becomes 25000001 while the stored hash still covers 25000000.
  AuditEntry changed = entries[1];
  changed.amount += 1;
  // Each case passes the checks that come before the one it aims at, since only the first fault is
  // reported. The third shows that the genesis wording follows from expecting sequence 1, not from
  // the hash passed in, which here is that of entry 2.
  const struct {
    AuditEntry entry;
    std::uint64_t expected_sequence;
    std::string previous;
    std::string fault;
  } cases[] = {
      {entries[1], 3, entries[0].hash, "sequence is 2, expected 3"},
      {entries[1], 2, kGenesisHash, "previous hash differs from the hash of entry 1"},
      {entries[0], 1, entries[1].hash, "previous hash is not the genesis hash"},
      {changed, 2, entries[0].hash, "hash does not match the entry's contents"},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_entry_fault(c.entry, c.expected_sequence, c.previous), c.fault);
}

TEST(AuditLedger, EventsAreFoundByTheirNames) {
  for (AuditEvent e : {AuditEvent::KycVerified, AuditEvent::NeftTransfer, AuditEvent::RtgsTransfer,
                       AuditEvent::LienMarked, AuditEvent::AccountFrozen}) {
    // The round trip fails for an event that has a name but is left out of the lookup's list.
    EXPECT_EQ(audit_event_named(audit_event_name(e)), e);
  }
  // Names match byte for byte, so a different case finds nothing.
  EXPECT_EQ(audit_event_named("rtgstransfer"), std::nullopt);
  EXPECT_EQ(audit_event_named(""), std::nullopt);
}
}  // namespace
}  // namespace orsellan
