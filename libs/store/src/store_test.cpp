// The store's contract, run on both backends: what each call keeps and
// gives back, the refusals it words, and transactions' isolation and locks.
#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "pg_schema.h"
#include "schema_version.h"
#include "sqlite_schema.h"
#include "store_testing.h"

namespace store {
namespace {

using namespace std::chrono_literals;
using testing::failure_of;
using testing::must;
// Checks the store through its public calls against real storage: a test opens a store on the
// fixture's path, begins a transaction, adds rows built by the small helpers below, and reads them
// back or compares the exact text of a refusal. Tests that need outside tampering or an old schema
// run raw SQL on the same path. A store allows one open transaction, so tests that need two at
// once open two stores. The constant is the top of the unsigned range, put into epochs, amounts
// and times to show that they survive above 2^63 - 1, where serials are refused.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The signature follows from the serial, so rows with different serials differ in it too, while
// payload changes only the hash. The epoch is kMax, so a test that cares about token times has to
// set its own.
TokenRow token_row(std::uint64_t serial, std::string payload = "p") {
  return TokenRow{serial, kMax, payload + "-hash", "Authority", "sig-" + std::to_string(serial)};
}

// Entry n of a chain whose hashes are "h<n>" and whose first entry follows "genesis".
LedgerRow ledger_row(std::uint64_t sequence) {
  // Entry 1 gets previous hash "genesis" and hash "h1", entry 2 gets "h1" and "h2", so consecutive
  // calls chain. Counting down from kMax gives each entry a different amount near the top of the
  // range.
  return LedgerRow{sequence,
                   "NEFT_TRANSFER",
                   "ACC-" + std::to_string(sequence),
                   kMax - sequence,
                   1767225600 + sequence,
                   sequence == 1 ? "genesis" : "h" + std::to_string(sequence - 1),
                   "h" + std::to_string(sequence)};
}

// A standard token whose DER holds every byte value, NUL first.
StandardTokenRow standard_row(std::uint64_t serial, std::uint64_t gen_time_ms) {
  // The leading NUL would cut the value to nothing wherever it was handled as a C string, and
  // bytes above 127 would suffer from a text conversion. The serial at the end makes each row's
  // bytes its own.
  std::string der;
  for (int b = 0; b < 256; ++b) der += static_cast<char>(b);
  return StandardTokenRow{serial, gen_time_ms, der + std::to_string(serial)};
}

// The last field is the executed flag, which starts false and is later turned by set_executed.
const ProposalRow kProposal{"P1", "Wire to escrow", "ESCROW-9", kMax, 3, 5, false};
const SealRow kSeal{"NOTARY-AAAAAAAA-BBBBBBBB", "aaaa-doc", "bbbb-sig", "Officer", kMax};

// Every test runs on a new SQLite file and on a new database of the
// PostgreSQL test server.
class StoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Decides the backend for the whole test. An engaged database_ means PostgreSQL, and the helpers
  // below branch on that instead of on the parameter.
  void SetUp() override {
    // The parameter is a char pointer, so it is made a string first to compare the text and not
    // the addresses.
    if (std::string(GetParam()) == "sqlite") {
      path_ = folder_.file("evidence.db");
      return;
    }
    const std::optional<std::string> server = testing::test_server();
    // The skip returns from SetUp here, so database_ stays empty, and GoogleTest then does not run
    // the test body.
    if (!server) GTEST_SKIP() << testing::kNoServer;
    database_.emplace(*server);
    path_ = database_->location();
  }

  // Each call opens another store on the same path, so two calls in one test give two independent
  // clients of the same data. The timeout is how long a second writer waits before it is refused
  // as busy.
  std::unique_ptr<Store> open_store(std::chrono::milliseconds busy_timeout = 5s) {
    return must(open(path_, OpenOptions{busy_timeout}));
  }
  // Runs fill in a Write transaction of a store of its own and commits.
  template <class Fill>
  void write(Fill fill) {
    // The store is declared before its transaction, so the transaction is destroyed first. Both
    // are gone when the helper returns, so what a test reads afterwards through a new store comes
    // from storage.
    auto store = open_store();
    auto transaction = must(store->begin(Store::Mode::Write));
    fill(*transaction);
    must(transaction->commit());
  }
  // Runs SQL on the store's database as another program would; the first
  // value of the first row, or "".
  std::string sql(const std::string& statements) const {
    return database_ ? database_->sql(statements) : testing::file_sql(path_, statements);
  }
  // A store as version 1 of the schema made it, holding `fill`'s rows (SQL).
  void make_version1(const std::string& fill) const {
    if (database_) {
      sql(std::string(pg::schema_step(1)) + "INSERT INTO evidence_store (application, version) VALUES (" +
          std::to_string(kApplicationId) + ", 1);" + fill);
    } else {
      sql(std::string(sqlite::schema_step(1)) + "PRAGMA application_id = " + std::to_string(kApplicationId) +
          "; PRAGMA user_version = 1;" + fill);
    }
  }
  std::string printed() const { return printable_location(path_); }
  // The full text expected of a refusal, which names the store as well as the reason. The busy
  // refusal is worded differently and is spelled out in its own test.
  std::string in_store(const std::string& reason) const { return testing::store_message(path_, reason); }

  testing::TestFolder folder_;
  // Engaged only in PostgreSQL runs; a test that needs another empty database calls emplace again,
  // which drops the earlier object.
  std::optional<testing::TestDatabase> database_;
  std::string path_;
};

// The name generator makes the backend's name the end of the test's name, as in
// Backends/StoreTest.OneTransactionAtATimePerStore/sqlite, where GoogleTest would otherwise put an
// index.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(StoreTest, TokenSerialsAreStoredOnceAndOrderedAsNumbers) {
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Write));
  // A store that has issued nothing answers with no value, which stays distinct from a serial of
  // 0.
  EXPECT_EQ(must(t->last_serial()), std::nullopt);
  // 100001 is above 9 as a number, not as text.
  for (std::uint64_t serial : {9u, 100001u, 100002u}) must(t->add_token(token_row(serial)));
  EXPECT_EQ(must(t->last_serial()), 100002u);
  EXPECT_EQ(must(t->token(9)), token_row(9));
  EXPECT_EQ(must(t->token(100003)), std::nullopt);

  // The second row has the same serial but the hash "other-hash", so the read after the refusal
  // shows that the first row was not overwritten.
  EXPECT_EQ(failure_of(t->add_token(token_row(100002, "other"))),
            in_store("token serial 100002 is already stored"));
  EXPECT_EQ(must(t->token(100002)), token_row(100002));

  // 2^63 is 9223372036854775808, one more than a signed 64-bit integer holds. Adding it is
  // refused, looking it up merely finds nothing, and the serial just below it is accepted.
  const std::uint64_t beyond = std::uint64_t{1} << 63;
  EXPECT_EQ(failure_of(t->add_token(token_row(beyond))),
            in_store("token serial 9223372036854775808 is beyond the largest a store keeps (9223372036854775807)"));
  EXPECT_EQ(must(t->token(beyond)), std::nullopt);
  must(t->add_token(token_row(beyond - 1)));
  EXPECT_EQ(must(t->last_serial()), beyond - 1);
  // A refused call leaves the transaction usable.
  must(t->commit());
}

// The last serial is kept apart from the token rows. After 100001 to 100003 are issued and the
// newest row of each kind is deleted, the counter still says 100003, so a deleted serial cannot be
// given to another token.
TEST_P(StoreTest, TokensOfBothKindsShareOneCounterThatADeletedRowNeverLowers) {
  write([](Transaction& t) {
    EXPECT_EQ(must(t.last_serial()), std::nullopt);
    must(t.add_token(token_row(100001)));
    must(t.add_standard_token(standard_row(100002, 5)));
    must(t.add_token(token_row(100003)));
  });
  // Rows deleted behind the program's back, the newest of each kind.
  sql("DELETE FROM tokens WHERE serial = 100003; DELETE FROM standard_tokens WHERE serial = 100002");

  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Write));
  EXPECT_EQ(must(t->last_serial()), 100003u);
  struct Case {
    const char* name;
    // The call is wrapped so that it runs in the loop below, where its result is checked, and not
    // while the table is being built.
    std::function<Result<void>()> add;
    std::string failure;
  };
  // Two refusals are told apart. Serial 100001 is both stored and below the counter and is
  // reported as stored; 100002 and 100003 no longer have rows, so they are reported against the
  // counter.
  const Case cases[] = {
      {"a deleted described token's serial", [&] { return t->add_token(token_row(100003)); },
       "token serial 100003 is not above the last serial issued (100003)"},
      {"a deleted standard token's serial, as described", [&] { return t->add_token(token_row(100002)); },
       "token serial 100002 is not above the last serial issued (100003)"},
      {"a deleted described token's serial, as standard", [&] { return t->add_standard_token(standard_row(100003, 9)); },
       "token serial 100003 is not above the last serial issued (100003)"},
      {"a kept described token's serial, as standard", [&] { return t->add_standard_token(standard_row(100001, 9)); },
       "token serial 100001 is already stored"},
      {"below every serial", [&] { return t->add_token(token_row(7)); },
       "token serial 7 is not above the last serial issued (100003)"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.add()), in_store(c.failure)) << c.name;
  // Neither the deletion nor the refused attempts may leave a row of either kind under this
  // serial.
  EXPECT_EQ(must(t->token(100003)), std::nullopt);
  EXPECT_EQ(must(t->standard_token(100003)), std::nullopt);
  // Serials may skip, never go back.
  must(t->add_standard_token(standard_row(100005, 9)));
  // The jump to 100005 used up 100004 as well, although no token ever had that serial.
  EXPECT_EQ(failure_of(t->add_token(token_row(100004))),
            in_store("token serial 100004 is not above the last serial issued (100005)"));
  must(t->add_token(token_row(100006)));
  EXPECT_EQ(must(t->last_serial()), 100006u);
  must(t->commit());
}

// With the counter set back to 100000, serials 100001 and 100002 both look new to it. They are
// still refused because the stored rows are checked too, and each attempt uses the other kind of
// token, so the check has to cover both tables.
TEST_P(StoreTest, ACounterEditedBelowAStoredSerialStillNeverLetsOneSerialNameTwoTokens) {
  write([](Transaction& t) {
    must(t.add_token(token_row(100001)));
    must(t.add_standard_token(standard_row(100002, 5)));
  });
  sql("UPDATE token_counter SET last_serial = 100000");
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Write));
  EXPECT_EQ(failure_of(t->add_standard_token(standard_row(100001, 9))), in_store("token serial 100001 is already stored"));
  EXPECT_EQ(failure_of(t->add_token(token_row(100002))), in_store("token serial 100002 is already stored"));
  EXPECT_EQ(must(t->standard_token(100002)), standard_row(100002, 5));
}

TEST_P(StoreTest, StandardTokensAreKeptWholeAndWalkedWithTheDescribedOnes) {
  // An empty DER and a time of 0 are ordinary values that have to come back as a stored row,
  // distinct from no row at all.
  const StandardTokenRow empty{100002, 0, ""};
  const StandardTokenRow latest = standard_row(100004, kMax);
  write([&](Transaction& t) {
    EXPECT_EQ(must(t.standard_token(100002)), std::nullopt);
    must(t.add_token(token_row(100001)));
    must(t.add_standard_token(empty));
    must(t.add_token(token_row(100003)));
    must(t.add_standard_token(latest));
    EXPECT_EQ(failure_of(t.add_standard_token(standard_row(std::uint64_t{1} << 63, 1))),
              in_store("token serial 9223372036854775808 is beyond the largest a store keeps (9223372036854775807)"));
  });
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Read));
  EXPECT_EQ(must(t->standard_token(100002)), empty);
  EXPECT_EQ(must(t->standard_token(100004)), latest);
  EXPECT_EQ(must(t->standard_token(100003)), std::nullopt);  // a described token's serial
  EXPECT_EQ(must(t->token(100002)), std::nullopt);
  std::vector<StandardTokenRow> standard;
  must(t->each_standard_token([&](const StandardTokenRow& row) {
    standard.push_back(row);
    return true;
  }));
  EXPECT_EQ(standard, (std::vector<StandardTokenRow>{empty, latest}));
  std::vector<Transaction::AnyToken> issued;
  must(t->each_issued_token([&](const Transaction::AnyToken& row) {
    issued.push_back(row);
    return true;
  }));
  // The two kinds come back merged by serial, not one kind after the other.
  EXPECT_EQ(issued, (std::vector<Transaction::AnyToken>{token_row(100001), empty, token_row(100003), latest}));
  issued.clear();
  // The callback's result says whether to go on. It returns false on the second row, and that row
  // has already been delivered, so two are collected.
  must(t->each_issued_token([&](const Transaction::AnyToken& row) {
    issued.push_back(row);
    return issued.size() < 2;
  }));
  EXPECT_EQ(issued.size(), 2u);
}

// Times of both kinds are compared in milliseconds, so a described token's epoch in seconds is
// multiplied by 1000 first: epoch 10 becomes 10000, which a standard token at 10500 passes.
TEST_P(StoreTest, NewestTokenIsTheLatestInTimeOfEitherKind) {
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Write));
  EXPECT_EQ(must(t->newest_token()), std::nullopt);
  struct Step {
    const char* name;
    std::function<Result<void>()> add;
    NewestToken newest;
  };
  const auto described = [](std::uint64_t serial, std::uint64_t epoch) {
    TokenRow row = token_row(serial);
    row.epoch = epoch;
    return row;
  };
  // The steps build on one another and must keep their order. The limit lies where seconds times
  // 1000 passes 2^63 - 1: 9223372036854775 gives 9223372036854775000 and fits, while
  // 9223372036854776 would give 9223372036854776000 and is taken as kMax. Serial 8 then ties with
  // serial 7 at kMax and wins as the later added.
  const Step steps[] = {
      {"a described token, its epoch in ms", [&] { return t->add_token(described(1, 10)); }, {1, 10000}},
      {"a later standard token", [&] { return t->add_standard_token(standard_row(2, 10500)); }, {2, 10500}},
      {"an earlier described token is not the newest",
       [&] { return t->add_token(described(3, 10)); }, {2, 10500}},
      {"an earlier standard token is not the newest",
       [&] { return t->add_standard_token(standard_row(4, 10499)); }, {2, 10500}},
      {"of two at one time, the later added", [&] { return t->add_standard_token(standard_row(5, 10500)); }, {5, 10500}},
      {"the largest epoch that fits in ms",
       [&] { return t->add_token(described(6, 9223372036854775)); }, {6, 9223372036854775000}},
      {"an epoch beyond ms is the latest time", [&] { return t->add_token(described(7, 9223372036854776)); },
       {7, kMax}},
      {"and so is one at the very end", [&] { return t->add_token(described(8, kMax)); }, {8, kMax}},
  };
  for (const Step& step : steps) {
    must(step.add());
    EXPECT_EQ(must(t->newest_token()), step.newest) << step.name;
  }
  must(t->commit());
  // The new transaction begins while t still holds the committed one, since the right side is
  // evaluated first. This works because commit already ends a transaction for the one-at-a-time
  // rule.
  t = must(store->begin(Store::Mode::Read));
  EXPECT_EQ(must(t->newest_token()), (NewestToken{8, kMax}));
  EXPECT_EQ(must(t->last_serial()), 8u);
}

TEST_P(StoreTest, RaisedCounterAndNewestTokenNeverGoBack) {
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Write));
  // An absent argument leaves its value as it is, so a call with neither changes nothing even in
  // an empty store.
  must(t->raise_issued(std::nullopt, std::nullopt));
  EXPECT_EQ(must(t->last_serial()), std::nullopt);
  must(t->add_standard_token(standard_row(100001, 1000)));
  // Neither 100007 nor 100005 has a token row here; the counter and the newest token can be moved
  // forward without one.
  must(t->raise_issued(100007, NewestToken{100005, 20000}));
  EXPECT_EQ(must(t->last_serial()), 100007u);
  EXPECT_EQ(must(t->newest_token()), (NewestToken{100005, 20000}));
  EXPECT_EQ(failure_of(t->raise_issued(100006, std::nullopt)),
            in_store("the last serial issued cannot go back from 100007 to 100006"));
  // Age is judged by time and not by serial: 100006 is the higher serial, but its 19999 is earlier
  // than the 20000 already recorded.
  EXPECT_EQ(failure_of(t->raise_issued(std::nullopt, NewestToken{100006, 19999})),
            in_store("the newest token cannot go back from serial 100005 to an older one, serial 100006"));
  // The raised counter binds later tokens just as an issued serial would, so 100007 is refused
  // without having a row and 100008 is the first accepted.
  EXPECT_EQ(failure_of(t->add_token(token_row(100007))),
            in_store("token serial 100007 is not above the last serial issued (100007)"));
  must(t->add_token(token_row(100008)));
  must(t->commit());
}

// Upgrading has to derive the counter and the newest token from the rows of the old store. The
// newest is taken from the largest serial, not the latest time: 100002 at 1767225600 is chosen
// over 100001 at 1767225700 and gives 1767225600000 ms.
TEST_P(StoreTest, AVersion1StoreContinuesFromItsLargestSerialAndThatTokensTime) {
  struct Case {
    const char* name;
    std::string rows;
    std::optional<std::uint64_t> last;
    std::optional<NewestToken> newest;
  };
  const Case cases[] = {
      {"no token", "", std::nullopt, std::nullopt},
      {"tokens out of time order",
       "INSERT INTO tokens VALUES (100001, 1767225700, 'h', 'a', 's1'), (100002, 1767225600, 'h', 'a', 's2');",
       100002, NewestToken{100002, 1767225600000}},
      {"the largest epoch that fits in ms", "INSERT INTO tokens VALUES (9, 9223372036854775, 'h', 'a', 's');", 9,
       NewestToken{9, 9223372036854775000}},
      {"an epoch beyond ms", "INSERT INTO tokens VALUES (9, 9223372036854776, 'h', 'a', 's');", 9,
       NewestToken{9, kMax}},
      {"an epoch beyond 2^63, kept as its bits", "INSERT INTO tokens VALUES (9, -1, 'h', 'a', 's');", 9,
       NewestToken{9, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the store, so the folder outlives it within each round.
    std::optional<testing::TestFolder> folder;
    // Every case needs storage that has not been opened before, because opening upgrades it; path_
    // is pointed at the new place so that the helpers follow.
    if (database_) {
      database_.emplace(*testing::test_server());
      path_ = database_->location();
    } else {
      folder.emplace();
      path_ = folder->file("v1.db");
    }
    make_version1(c.rows + "INSERT INTO ledger VALUES (1, 'NEFT_TRANSFER', 'A', 1, 2, 'g', 'h1');");
    auto store = open_store();
    // The version is read by raw SQL, so the check does not depend on what the store reports about
    // itself.
    EXPECT_EQ(sql(database_ ? "SELECT version FROM evidence_store" : "PRAGMA user_version"),
              std::to_string(kSchemaVersion));
    auto t = must(store->begin(Store::Mode::Write));
    EXPECT_EQ(must(t->last_serial()), c.last);
    EXPECT_EQ(must(t->newest_token()), c.newest);
    EXPECT_EQ(must(t->ledger_tip()), (LedgerRow{1, "NEFT_TRANSFER", "A", 1, 2, "g", "h1"}));
    if (c.last) {
      EXPECT_EQ(failure_of(t->add_token(token_row(*c.last))), in_store("token serial " + std::to_string(*c.last) +
                                                                        " is already stored"));
    }
    // The version 1 rows had no standard tokens, so adding one at the next serial, or at 1 in the
    // empty case, shows that the upgraded store can take them.
    must(t->add_standard_token(standard_row(c.last.value_or(0) + 1, 1)));
    must(t->commit());
  }
}

// A seal is identified by its signature, not by its id. Repeating an identical seal succeeds
// without adding a row, and a different signature under the same id is kept beside the first.
TEST_P(StoreTest, IdenticalSealIsKeptOnceAndSharedIdsAreKeptApart) {
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Write));
  must(t->add_seal(kSeal));
  must(t->add_seal(kSeal));
  SealRow same_id = kSeal;
  same_id.document_hash = "aaaa-other-doc";
  same_id.signature_hex = "bbbb-other-sig";
  must(t->add_seal(same_id));
  EXPECT_EQ(must(t->seals(kSeal.seal_id)), (std::vector<SealRow>{kSeal, same_id}));
  EXPECT_TRUE(must(t->seals("NOTARY-00000000-00000000")).empty());

  // The signature is the same but signed_at differs, so this is not a harmless repeat and is
  // refused; the count stays at two.
  SealRow clash = kSeal;
  clash.signed_at = 1;
  EXPECT_EQ(failure_of(t->add_seal(clash)), in_store("another seal with signature bbbb-sig is already stored"));
  EXPECT_EQ(must(t->seals(kSeal.seal_id)).size(), 2u);
}

TEST_P(StoreTest, ProposalsKeepApprovalsInOrderAndRefuseRepeats) {
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Write));
  EXPECT_EQ(must(t->proposal("P1")), std::nullopt);
  must(t->add_proposal(kProposal));
  ProposalRow again = kProposal;
  again.title = "Replacement";
  EXPECT_EQ(failure_of(t->add_proposal(again)), in_store("proposal 'P1' is already stored"));

  // Neither the names nor the times are in ascending order, so getting the list back unchanged
  // shows that approvals keep the order in which they were added.
  const std::vector<ApprovalRow> added = {{"Zed", "d1", kMax}, {"Amy", "d2", 2}, {"Moe", "d3", 1}};
  for (const ApprovalRow& approval : added) must(t->add_approval("P1", approval));
  // The officer's name decides: a second approval by Amy is refused although its other values are
  // new.
  EXPECT_EQ(failure_of(t->add_approval("P1", {"Amy", "d4", 3})), in_store("'Amy' has already approved proposal 'P1'"));
  EXPECT_EQ(failure_of(t->add_approval("P2", {"Amy", "d5", 3})), in_store("no proposal 'P2' is stored"));
  EXPECT_EQ(must(t->approvals("P1")), added);
  // Reading approvals of an unknown proposal gives an empty list, while adding one to it is a
  // failure.
  EXPECT_TRUE(must(t->approvals("P2")).empty());

  must(t->set_executed("P1"));
  EXPECT_EQ(failure_of(t->set_executed("P2")), in_store("no proposal 'P2' is stored"));
  // Marking a proposal executed changes that flag and leaves the other fields alone.
  ProposalRow executed = kProposal;
  executed.executed = true;
  EXPECT_EQ(must(t->proposal("P1")), executed);
}

TEST_P(StoreTest, LedgerTakesOnlyEntriesThatExtendItsTip) {
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Write));
  EXPECT_EQ(must(t->ledger_tip()), std::nullopt);
  EXPECT_EQ(must(t->ledger_count()), 0u);
  // The rule holds for an empty ledger too, where the only sequence accepted is 1.
  EXPECT_EQ(failure_of(t->append_ledger(ledger_row(2))),
            in_store("ledger entry 2 does not follow the tip: the next sequence is 1"));
  for (std::uint64_t n = 1; n <= 3; ++n) must(t->append_ledger(ledger_row(n)));

  struct Case {
    const char* name;
    LedgerRow entry;
    std::string failure;
  };
  // This entry has the right sequence, 4, but names "h2" where the tip's hash is "h3", so only the
  // hash check can catch it.
  LedgerRow forked = ledger_row(4);
  forked.previous_hash = "h2";
  const Case cases[] = {
      {"repeated sequence", ledger_row(3), "ledger entry 3 does not follow the tip: the next sequence is 4"},
      {"gap", ledger_row(5), "ledger entry 5 does not follow the tip: the next sequence is 4"},
      {"fork", forked, "ledger entry 4 does not chain to entry 3: its previous hash is not that entry's hash"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(t->append_ledger(c.entry)), in_store(c.failure)) << c.name;

  // The refused entries must not have moved the tip or been counted.
  EXPECT_EQ(must(t->ledger_tip()), ledger_row(3));
  EXPECT_EQ(must(t->ledger_count()), 3u);
  std::vector<LedgerRow> visited;
  must(t->each_ledger_entry([&](const LedgerRow& row) {
    visited.push_back(row);
    return true;
  }));
  EXPECT_EQ(visited, (std::vector<LedgerRow>{ledger_row(1), ledger_row(2), ledger_row(3)}));
  visited.clear();
  must(t->each_ledger_entry([&](const LedgerRow& row) {
    visited.push_back(row);
    // Entry 1 returns true and entry 2 returns false, so the walk ends after two of the three
    // entries.
    return row.sequence < 2;
  }));
  EXPECT_EQ(visited.size(), 2u);
}

TEST_P(StoreTest, EachVisitsEveryRowInItsOrderAndMayUseTheTransaction) {
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Write));
  // More rows than a server hands over at once.
  for (std::uint64_t serial = 1; serial <= 1200; ++serial) must(t->add_token(token_row(serial)));
  // This id and signature sort after those of kSeal but are added first, so a walk sorted by
  // either would come out reversed.
  SealRow first_seal = kSeal;
  first_seal.seal_id = "NOTARY-FFFFFFFF-00000000";
  first_seal.signature_hex = "ffff-sig";
  must(t->add_seal(first_seal));
  must(t->add_seal(kSeal));
  ProposalRow later = kProposal;
  // The id sorts before "P1" although it is added second, which tells order of adding from order
  // of id.
  later.id = "A-added-second";
  must(t->add_proposal(kProposal));
  must(t->add_proposal(later));
  must(t->add_approval("A-added-second", {"Amy", "d", 1}));

  std::vector<std::uint64_t> serials;
  must(t->each_token([&](const TokenRow& row) {
    EXPECT_EQ(row, token_row(row.serial));
    serials.push_back(row.serial);
    return true;
  }));
  ASSERT_EQ(serials.size(), 1200u);
  EXPECT_TRUE(std::ranges::is_sorted(serials));
  std::vector<SealRow> seals;
  must(t->each_seal([&](const SealRow& row) {
    seals.push_back(row);
    return true;
  }));
  EXPECT_EQ(seals, (std::vector<SealRow>{first_seal, kSeal}));
  std::vector<std::pair<std::string, std::size_t>> proposals;
  must(t->each_proposal([&](const ProposalRow& row) {
    // Reads approvals through the same transaction while the walk over proposals is still open, so
    // a backend has to allow a query inside a walk.
    proposals.emplace_back(row.id, must(t->approvals(row.id)).size());
    return true;
  }));
  EXPECT_EQ(proposals, (std::vector<std::pair<std::string, std::size_t>>{{"P1", 0}, {"A-added-second", 1}}));

  // Stops partway through a long walk: the 501st row returns false. Whatever the backend holds
  // open for the remaining rows must be released, or the add and the commit below would suffer.
  std::size_t visited = 0;
  must(t->each_token([&](const TokenRow&) { return ++visited < 501; }));
  EXPECT_EQ(visited, 501u);
  // The walks left the transaction as it was.
  must(t->add_token(token_row(1201)));
  must(t->commit());
}

// Leaving the inner block destroys the transaction without a commit, which has to undo every kind
// of row. The block is also needed so that the store accepts the next begin.
TEST_P(StoreTest, UncommittedTransactionLeavesNothing) {
  auto store = open_store();
  {
    auto t = must(store->begin(Store::Mode::Write));
    must(t->add_token(token_row(100001)));
    must(t->add_seal(kSeal));
    must(t->add_proposal(kProposal));
    must(t->add_approval("P1", {"Amy", "d", 1}));
    must(t->append_ledger(ledger_row(1)));
  }
  auto t = must(store->begin(Store::Mode::Read));
  EXPECT_EQ(must(t->last_serial()), std::nullopt);
  EXPECT_TRUE(must(t->seals(kSeal.seal_id)).empty());
  EXPECT_EQ(must(t->proposal("P1")), std::nullopt);
  EXPECT_TRUE(must(t->approvals("P1")).empty());
  EXPECT_EQ(must(t->ledger_count()), 0u);
}

TEST_P(StoreTest, ReopenedStoreHasEverythingCommitted) {
  write([](Transaction& t) {
    must(t.add_token(token_row(100001)));
    must(t.add_seal(kSeal));
    must(t.add_proposal(kProposal));
    must(t.add_approval("P1", {"Amy", "d", kMax}));
    must(t.append_ledger(ledger_row(1)));
    must(t.append_ledger(ledger_row(2)));
  });
  // A second store appends entry 3, so the tip it is checked against has to come from storage and
  // not from the first store's memory.
  write([](Transaction& t) { must(t.append_ledger(ledger_row(3))); });

  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Read));
  EXPECT_EQ(must(t->token(100001)), token_row(100001));
  EXPECT_EQ(must(t->seals(kSeal.seal_id)), std::vector<SealRow>{kSeal});
  EXPECT_EQ(must(t->proposal("P1")), kProposal);
  EXPECT_EQ(must(t->approvals("P1")), (std::vector<ApprovalRow>{{"Amy", "d", kMax}}));
  EXPECT_EQ(must(t->ledger_tip()), ledger_row(3));
  EXPECT_EQ(must(t->ledger_count()), 3u);
}

TEST_P(StoreTest, ReadTransactionIsASnapshotThatCannotWrite) {
  auto reader = open_store();
  auto writer = open_store();
  auto snapshot = must(reader->begin(Store::Mode::Read));
  // Read before the writer commits, so that the same question asked afterwards shows whether the
  // snapshot has moved.
  EXPECT_EQ(must(snapshot->last_serial()), std::nullopt);
  {
    // The open snapshot does not hold the writer back.
    auto t = must(writer->begin(Store::Mode::Write));
    must(t->add_token(token_row(100001)));
    must(t->commit());
  }
  EXPECT_EQ(must(snapshot->last_serial()), std::nullopt);
  EXPECT_EQ(failure_of(snapshot->add_token(token_row(100002))), in_store("cannot write in a read transaction"));
  EXPECT_EQ(failure_of(snapshot->append_ledger(ledger_row(1))), in_store("cannot write in a read transaction"));
  must(snapshot->commit());
  // Reading after commit is a failure with its own message, not an empty answer.
  EXPECT_EQ(failure_of(snapshot->last_serial()), in_store("the transaction has ended"));
  snapshot.reset();
  // The last serial appears only in a transaction begun after the writer's commit.
  EXPECT_EQ(must(must(reader->begin(Store::Mode::Read))->last_serial()), 100001u);
}

TEST_P(StoreTest, SecondWriterWaitsForTheBusyTimeoutThenGivesUp) {
  auto first = open_store();
  auto second = open_store(300ms);
  // The first writer holds the write lock from here until its commit below, so the second begin
  // has something to wait for.
  auto holding = must(first->begin(Store::Mode::Write));
  must(holding->add_token(token_row(100001)));

  const auto started = std::chrono::steady_clock::now();
  const auto refused = second->begin(Store::Mode::Write);
  const auto waited = std::chrono::steady_clock::now() - started;
  // Busy has its own failure kind, so a caller can tell a lock that may clear from other failures
  // without reading the text.
  EXPECT_EQ(failure_of(refused), "store '" + printed() + "' is busy");
  EXPECT_EQ(refused.error().kind, Failure::Kind::Busy);
  // The bound lies 50 ms under the timeout to leave room for coarse timers; there is no upper
  // bound, since a loaded machine may take longer.
  EXPECT_GE(waited, 250ms);
  // Readers are not held back meanwhile, and see nothing uncommitted.
  EXPECT_EQ(must(must(second->begin(Store::Mode::Read))->last_serial()), std::nullopt);

  must(holding->commit());
  holding.reset();
  // The store that was refused stays usable and, once the lock is free, sees what the first writer
  // committed.
  auto t = must(second->begin(Store::Mode::Write));
  EXPECT_EQ(must(t->last_serial()), 100001u);
}

TEST_P(StoreTest, OneTransactionAtATimePerStore) {
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Read));
  // Even an open Read transaction blocks another begin on the same store. The refusal comes from
  // the store's own rule, not from a lock, and destroying the first transaction lifts it.
  EXPECT_EQ(failure_of(store->begin(Store::Mode::Write)), in_store("a transaction is already open"));
  t.reset();
  must(store->begin(Store::Mode::Write));
}

// A plain test, run once, because an in-memory SQLite database has no counterpart in the other
// backend. Its content lives as long as its connection, so both transactions must use the same
// store.
TEST(StoreInMemory, WorksWithoutAFile) {
  auto store = must(open(":memory:"));
  auto t = must(store->begin(Store::Mode::Write));
  must(t->append_ledger(ledger_row(1)));
  must(t->commit());
  t = must(store->begin(Store::Mode::Read));
  EXPECT_EQ(must(t->ledger_tip()), ledger_row(1));
}

}  // namespace
}  // namespace store
