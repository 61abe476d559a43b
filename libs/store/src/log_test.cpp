// The store's log, on both backends: which calls append which leaves, that
// the kept hashes give the tree a reference builds from the records, that a
// rolled-back transaction leaves no leaf, what check_log() finds in a store
// edited behind the program's back, the leaves an upgraded store gives its
// older records, and kept checkpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pg_schema.h"
#include "schema_version.h"
#include "sqlite_schema.h"
#include "store/log_leaf.h"
#include "store/store.h"
#include "store_testing.h"
#include "tlog/merkle.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace store {
namespace {

using testing::failure_of;
using testing::must;
// Used for times and amounts as well as for sizes, so the rows built from it hold values above the
// signed 64-bit range and must come back from either database unchanged.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Equal arguments give equal rows, so a test can write the expected record again instead of
// keeping it. Serial 100001 gives time 1767325601, hash "p-hash" and signature "sig-100001". A
// different payload changes only the hash, which makes two different tokens with one serial.
TokenRow token_row(std::uint64_t serial, std::string payload = "p") {
  return TokenRow{serial, 1767225600 + serial, payload + "-hash", "Authority", "sig-" + std::to_string(serial)};
}

// The explicit length 4 matters: the literal holds a zero byte, and without the length the string
// would end after its first two bytes. The serial's digits follow, so each serial has bytes of its
// own.
StandardTokenRow standard_row(std::uint64_t serial) {
  return StandardTokenRow{serial, kMax - serial, std::string("\x30\x82\0\x01", 4) + std::to_string(serial)};
}

// The id and the signature vary apart from each other, so a test can build two seals that share
// one and differ in the other. The document hash follows the id.
SealRow seal_row(const std::string& id, const std::string& signature) {
  return SealRow{id, "doc-" + id, signature, "Officer", 1767225600};
}

// `executed` does not enter the proposal's leaf. Expected records are therefore built with the
// default false, even for a proposal that is executed, and the execution is listed as a
// LoggedExecution of its own.
ProposalRow proposal_row(const std::string& id, bool executed = false) {
  return ProposalRow{id, "Wire " + id, "ESCROW-" + id, kMax, 2, 3, executed};
}

ApprovalRow approval_row(const std::string& officer) { return ApprovalRow{officer, "digest-" + officer, 17}; }

// Rows of consecutive sequences chain: entry 1 has previous hash "genesis" and hash "h1", entry 2
// has "h1" and "h2". Appending them out of turn breaks both the sequence and the chain.
LedgerRow ledger_row(std::uint64_t sequence) {
  return LedgerRow{sequence,
                   "NEFT_TRANSFER",
                   "ACC-" + std::to_string(sequence),
                   kMax - sequence,
                   1767225600 + sequence,
                   sequence == 1 ? "genesis" : "h" + std::to_string(sequence - 1),
                   "h" + std::to_string(sequence)};
}

// The root of the tree of the records' leaves, built apart from the store.
tlog::Hash reference_root(const std::vector<LoggedRecord>& records) {
  // Works only from the records passed in and reads none of the store's kept hashes, so a wrong
  // hash in the store shows as a different root. With no records it gives the empty tree's root.
  tlog::Frontier reference;
  for (const LoggedRecord& record : records) reference.append(tlog::leaf_hash(leaf_bytes(record)));
  return reference.root();
}

// Adapts log_hash() to the reader that the tlog functions take, passing on a store error as its
// message alone. The lambda holds the transaction by reference, so the reader must not be used
// after the transaction ends.
tlog::HashReader reader_of(Transaction& t) {
  return [&t](unsigned level, std::uint64_t index) -> std::expected<tlog::Hash, std::string> {
    auto hash = t.log_hash(level, index);
    if (!hash) return std::unexpected(hash.error().message);
    return *hash;
  };
}

// That the store's log holds exactly these records, in this order: its
// size, each leaf hash, the root its stored subtrees give, a proof of every
// leaf, the leaf each token and seal row keeps, and each_logged's walk.
void expect_log(Transaction& t, const std::vector<LoggedRecord>& records) {
  const std::uint64_t size = records.size();
  // A failed ASSERT returns from this helper only; the calling test goes on. It stops here because
  // the loops below index `records` up to `size` and would mean nothing on a log of another
  // length.
  ASSERT_EQ(must(t.log_size()), size);
  const tlog::Hash root = reference_root(records);
  const auto read = reader_of(t);
  // Computed from the subtree hashes the store keeps, then held against the root rebuilt from the
  // records. The two agree only if the store's hashes used here are right.
  const auto stored_root = tlog::root(size, read);
  ASSERT_TRUE(stored_root) << stored_root.error();
  EXPECT_EQ(*stored_root, root);
  for (std::uint64_t leaf = 0; leaf < size; ++leaf) {
    SCOPED_TRACE("leaf " + std::to_string(leaf));
    const LoggedRecord& record = records[leaf];
    const tlog::Hash hash = tlog::leaf_hash(leaf_bytes(record));
    EXPECT_EQ(must(t.log_hash(0, leaf)), hash);
    // The proof is read from the store's hashes but verified with the leaf hash and root made from
    // the records. A wrong hash on the path therefore fails here, even if the store agrees with
    // itself.
    const auto proof = tlog::inclusion_proof(leaf, size, read);
    ASSERT_TRUE(proof) << proof.error();
    const auto verified = tlog::verify_inclusion(leaf, size, hash, *proof, root);
    EXPECT_TRUE(verified) << verified.error();
    if (const auto* token = std::get_if<TokenRow>(&record)) {
      EXPECT_EQ(must(t.token_leaf(token->serial)), leaf);
    } else if (const auto* standard = std::get_if<StandardTokenRow>(&record)) {
      // Both kinds of token are looked up through the same token_leaf(), by serial alone: they
      // share one run of serials.
      EXPECT_EQ(must(t.token_leaf(standard->serial)), leaf);
    } else if (const auto* seal = std::get_if<SealRow>(&record)) {
      // Looked up by signature, not by id: two seals may share an id, as S1 does with sig-1 and
      // sig-2, but not a signature.
      EXPECT_EQ(must(t.seal_leaf(seal->signature_hex)), leaf);
    }
  }
  // The walk may hand over a row with no leaf. Every expected entry has one, so a row outside the
  // log makes the two lists differ, as does one out of place.
  std::vector<std::pair<std::optional<std::uint64_t>, LoggedRecord>> walked, expected;
  must(t.each_logged([&](std::optional<std::uint64_t> leaf, const LoggedRecord& record) {
    walked.emplace_back(leaf, record);
    return true;
  }));
  for (std::uint64_t leaf = 0; leaf < size; ++leaf) expected.emplace_back(leaf, records[leaf]);
  EXPECT_EQ(walked, expected);
}

// check_log() finds nothing wrong and gives the reference's size and root.
void expect_sound(Transaction& t, const std::vector<LoggedRecord>& records) {
  const LogCheck check = must(t.check_log());
  // The streamed text is evaluated only when the expectation fails, that is, when `broken` holds a
  // value, so dereferencing it here is not done on a sound log.
  EXPECT_FALSE(check.broken) << "leaf " << check.broken->leaf << ": " << check.broken->what;
  EXPECT_EQ(check.size, records.size());
  EXPECT_EQ(check.root, reference_root(records));
}

// Runs each test once per backend. A test reaches its place in two ways: through a Store from
// open_store(), and through sql(), which goes round the Store to edit or inspect what it keeps.
// Both use `path_` or `database_`, so new_place() must come before the first use of a fresh place.
class LogTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "sqlite") {
      path_ = folder_.file("evidence.db");
      return;
    }
    const std::optional<std::string> server = testing::test_server();
    // A skip in SetUp also skips the test's body, so without a server the PostgreSQL cases are
    // reported as skipped, not failed, and the SQLite ones still run.
    if (!server) GTEST_SKIP() << testing::kNoServer;
    database_.emplace(*server);
    path_ = database_->location();
  }

  // A new empty store at a new place, for tests that make several.
  void new_place() {
    // Replacing the optional's value destroys the old database first, so close any Store on it
    // before calling this. The server needs no check here: `database_` is set only once SetUp has
    // found one. For SQLite each call names a new file, "evidence-0.db", then "evidence-1.db".
    if (database_) {
      database_.emplace(*testing::test_server());
      path_ = database_->location();
    } else {
      path_ = folder_.file("evidence-" + std::to_string(places_++) + ".db");
    }
  }
  std::unique_ptr<Store> open_store() { return must(open(path_)); }
  // Runs the statements directly on the current place, with no Transaction, so no leaf or hash is
  // made for what they change. The output comes back as text, which one test uses to read the
  // schema version.
  std::string sql(const std::string& statements) const {
    return database_ ? database_->sql(statements) : testing::file_sql(path_, statements);
  }
  bool server() const { return database_.has_value(); }
  // SQL literals that the two databases spell apart.
  std::string flag(bool value) const { return server() ? (value ? "true" : "false") : (value ? "1" : "0"); }
  // The hex goes into the statement as it is, two digits to a byte: "3082" becomes decode('3082',
  // 'hex') on PostgreSQL and X'3082' on SQLite.
  std::string bytes(const std::string& hex) const {
    return server() ? "decode('" + hex + "', 'hex')" : "X'" + hex + "'";
  }
  // A store as an older version of the schema (1 or 2) made it, holding
  // `fill`'s rows.
  void make_old(int version, const std::string& fill) const {
    std::string steps;
    for (int step = 1; step <= version; ++step) steps += server() ? pg::schema_step(step) : sqlite::schema_step(step);
    const std::string stamp =
        server() ? "INSERT INTO evidence_store (application, version) VALUES (" + std::to_string(kApplicationId) +
                       ", " + std::to_string(version) + ");"
                 : "PRAGMA application_id = " + std::to_string(kApplicationId) +
                       "; PRAGMA user_version = " + std::to_string(version) + ";";
    sql(steps + stamp + fill);
  }

  testing::TestFolder folder_;
  // Set only for the PostgreSQL cases, which is how server(), sql() and new_place() tell the
  // backends apart.
  std::optional<testing::TestDatabase> database_;
  std::string path_;
  int places_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Backends, LogTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(LogTest, EachRecordKeptAppendsItsLeafAndNothingElseDoes) {
  // One call and its effect on the log. A step may append no leaf, one, or two, and appending none
  // is not the same as being refused: adding an equal seal again or repeating an execution
  // succeeds without a leaf.
  struct Step {
    const char* name;
    std::function<Result<void>(Transaction&)> add;
    std::vector<LoggedRecord> logged;  // the leaves it appends, in order
    bool refused = false;
  };
  const SealRow seal = seal_row("S1", "sig-1");
  // The steps run in this order in one transaction, and later ones rest on earlier ones. Serial
  // 100002 is refused to a token because a standard token holds it, and 100000 because it lies
  // below the last serial. A proposal added as executed appends two leaves, the proposal's and
  // then the execution's.
  const Step steps[] = {
      {"token", [](Transaction& t) { return t.add_token(token_row(100001)); }, {token_row(100001)}},
      {"standard token", [](Transaction& t) { return t.add_standard_token(standard_row(100002)); },
       {standard_row(100002)}},
      {"seal", [&](Transaction& t) { return t.add_seal(seal); }, {seal}},
      {"the same seal again", [&](Transaction& t) { return t.add_seal(seal); }, {}},
      {"another seal with its signature", [](Transaction& t) { return t.add_seal(seal_row("S9", "sig-1")); }, {},
       true},
      {"a seal sharing its id", [](Transaction& t) { return t.add_seal(seal_row("S1", "sig-2")); },
       {seal_row("S1", "sig-2")}},
      {"proposal", [](Transaction& t) { return t.add_proposal(proposal_row("P1")); }, {proposal_row("P1")}},
      {"proposal again", [](Transaction& t) { return t.add_proposal(proposal_row("P1", true)); }, {}, true},
      {"approval", [](Transaction& t) { return t.add_approval("P1", approval_row("alice")); },
       {LoggedApproval{"P1", approval_row("alice")}}},
      {"approval by the same officer", [](Transaction& t) { return t.add_approval("P1", approval_row("alice")); },
       {}, true},
      {"approval of no proposal", [](Transaction& t) { return t.add_approval("P0", approval_row("bob")); }, {},
       true},
      {"execution", [](Transaction& t) { return t.set_executed("P1"); }, {LoggedExecution{"P1"}}},
      {"execution again", [](Transaction& t) { return t.set_executed("P1"); }, {}},
      {"execution of no proposal", [](Transaction& t) { return t.set_executed("P0"); }, {}, true},
      {"executed proposal added whole", [](Transaction& t) { return t.add_proposal(proposal_row("P2", true)); },
       {proposal_row("P2"), LoggedExecution{"P2"}}},
      {"ledger entry", [](Transaction& t) { return t.append_ledger(ledger_row(1)); }, {ledger_row(1)}},
      {"ledger entry skipping one", [](Transaction& t) { return t.append_ledger(ledger_row(3)); }, {}, true},
      {"ledger entry not chained",
       [](Transaction& t) {
         // The sequence is right, since entry 1 is the last one stored, so the altered previous
         // hash ("h0" where entry 1 has "h1") is the only ground for refusal.
         LedgerRow entry = ledger_row(2);
         entry.previous_hash = "h0";
         return t.append_ledger(entry);
       },
       {}, true},
      {"token serial stored", [](Transaction& t) { return t.add_token(token_row(100002)); }, {}, true},
      {"token serial below the last", [](Transaction& t) { return t.add_standard_token(standard_row(100000)); }, {},
       true},
      {"next ledger entry", [](Transaction& t) { return t.append_ledger(ledger_row(2)); }, {ledger_row(2)}},
      {"token after refusals", [](Transaction& t) { return t.add_token(token_row(100003)); }, {token_row(100003)}},
  };
  std::vector<LoggedRecord> records;
  {
    auto store = open_store();
    auto t = must(store->begin(Store::Mode::Write));
    // Checks the empty log first: size 0, the empty tree's root, and a walk that visits nothing.
    expect_log(*t, records);
    expect_sound(*t, records);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      const auto added = step.add(*t);
      // A refusal must leave the transaction usable, since the next steps go on in it. On
      // PostgreSQL a failed statement otherwise blocks the transaction until a rollback, to a
      // savepoint or whole.
      EXPECT_EQ(added.has_value(), !step.refused) << failure_of(added);
      // A refused step lists no leaves, so `records` stays as it was and the check after it shows
      // that the refused call left nothing behind.
      records.insert(records.end(), step.logged.begin(), step.logged.end());
      expect_log(*t, records);
    }
    expect_sound(*t, records);
    must(t->commit());
  }
  // A new Store, opened after the first one is closed, can only know what was committed, so this
  // checks the stored log and not anything held in memory.
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Read));
  expect_log(*t, records);
  expect_sound(*t, records);
}

TEST_P(LogTest, RolledBackAppendsLeaveTheLogAsItWasAndLaterOnesGoOnFromIt) {
  // Holds only what has been committed, or is appended in the transaction being checked; the rows
  // of the rolled-back transaction never enter it.
  std::vector<LoggedRecord> records{token_row(100001), seal_row("S1", "sig-1")};
  auto store = open_store();
  {
    auto t = must(store->begin(Store::Mode::Write));
    must(t->add_token(token_row(100001)));
    must(t->add_seal(seal_row("S1", "sig-1")));
    must(t->commit());
  }
  {
    auto t = must(store->begin(Store::Mode::Write));
    must(t->add_token(token_row(100002)));
    must(t->append_ledger(ledger_row(1)));
    must(t->add_proposal(proposal_row("P1", true)));
    // A transaction sees its own uncommitted leaves: 2 from before, one each for the token and the
    // ledger entry, and two for the proposal added as executed, which makes 6.
    EXPECT_EQ(must(t->log_size()), 6u);
  }  // rolled back
  {
    auto t = must(store->begin(Store::Mode::Read));
    expect_log(*t, records);
  }
  {
    auto t = must(store->begin(Store::Mode::Write));
    // Ledger entry 1 was appended in the rolled-back transaction too. It is accepted again because
    // that one left neither its row nor its leaf, and it now takes leaf 2.
    must(t->append_ledger(ledger_row(1)));
    records.push_back(ledger_row(1));
    expect_log(*t, records);
    must(t->commit());
  }
  // Another Store (another process) appends between this one's transactions.
  {
    auto other = open_store();
    auto t = must(other->begin(Store::Mode::Write));
    // Serial 100002 was used by the rolled-back token, so this also shows that the serial counter
    // went back with the rest.
    must(t->add_standard_token(standard_row(100002)));
    must(t->commit());
    records.push_back(standard_row(100002));
  }
  // The first Store last wrote leaf 2, and the other one has since added leaf 3. This seal must
  // take leaf 4, so the log's end has to be read anew in each write transaction and not remembered
  // from the last.
  auto t = must(store->begin(Store::Mode::Write));
  must(t->add_seal(seal_row("S2", "sig-2")));
  records.push_back(seal_row("S2", "sig-2"));
  expect_log(*t, records);
  expect_sound(*t, records);
  must(t->commit());
}

// Writers in separate Stores (as separate processes) take turns at the
// write lock; each reads the log's edge only once it holds it.
TEST_P(LogTest, WritersAtOnceEachAppendAfterTheOthersLastLeaf) {
  constexpr int kWriters = 2, kEach = 8;
  open_store();  // made before the writers race to make it
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // An exception that leaves a thread's function ends the whole process, so it is kept as text
      // here and tested on the main thread after the join.
      try {
        auto store = must(open(path_));
        for (int i = 0; i < kEach; ++i) {
          auto t = must(store->begin(Store::Mode::Write));
          // Writer and round together, such as "1-3", make ids and signatures unique, so no seal
          // is refused or passed over as a repeat and each transaction adds exactly one leaf.
          const std::string id = std::to_string(w) + "-" + std::to_string(i);
          must(t->add_seal(seal_row("S" + id, "sig-" + id)));
          must(t->commit());
        }
      } catch (const std::exception& e) {
        failures[w] = e.what();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Read));
  // The order in which the writers got their turns is not known, so the records are taken in the
  // log's own order. The count then shows that none was lost, and expect_log() that leaves, hashes
  // and proofs fit that order.
  std::vector<LoggedRecord> records;
  must(t->each_logged([&](std::optional<std::uint64_t>, const LoggedRecord& record) {
    records.push_back(record);
    return true;
  }));
  EXPECT_EQ(records.size(), std::size_t{kWriters * kEach});
  expect_log(*t, records);
  expect_sound(*t, records);
}

// Leaves of the store every tamper case starts from:
//   0 token 100001, 1 standard token 100002, 2 seal S1, 3 proposal P1,
//   4 approval of P1 by alice, 5 execution of P1, 6 ledger entry 1,
//   7 token 100003, 8 seal S2, 9 ledger entry 2, 10 token 100004.
std::vector<LoggedRecord> fill_eleven_leaves(Store& store) {
  // The order of these calls fixes the leaf numbers that the tamper cases name, so a change here
  // must be carried into the list above, the records returned below, and the cases' leaves and
  // SQL.
  auto t = must(store.begin(Store::Mode::Write));
  must(t->add_token(token_row(100001)));
  must(t->add_standard_token(standard_row(100002)));
  must(t->add_seal(seal_row("S1", "sig-1")));
  must(t->add_proposal(proposal_row("P1")));
  must(t->add_approval("P1", approval_row("alice")));
  must(t->set_executed("P1"));
  must(t->append_ledger(ledger_row(1)));
  must(t->add_token(token_row(100003)));
  must(t->add_seal(seal_row("S2", "sig-2")));
  must(t->append_ledger(ledger_row(2)));
  must(t->add_token(token_row(100004)));
  must(t->commit());
  return {token_row(100001),
          standard_row(100002),
          seal_row("S1", "sig-1"),
          proposal_row("P1"),
          LoggedApproval{"P1", approval_row("alice")},
          LoggedExecution{"P1"},
          ledger_row(1),
          token_row(100003),
          seal_row("S2", "sig-2"),
          ledger_row(2),
          token_row(100004)};
}

TEST_P(LogTest, CheckLogFindsEveryEditBehindTheProgramsBackAtItsFirstLeaf) {
  {
    // Shows the untouched store to be sound first, so that what the cases find comes from their
    // edits.
    auto store = open_store();
    const auto records = fill_eleven_leaves(*store);
    auto t = must(store->begin(Store::Mode::Read));
    expect_sound(*t, records);
  }
  struct Case {
    const char* name;
    std::string edit;  // SQL
    // Where the first fault must be reported. A row that claims no leaf is reported just past the
    // log's end, at 11. A bad subtree hash is reported at the first leaf it covers: level 1, index
    // 1 spans leaves 2 and 3, so 2.
    std::uint64_t leaf;
    std::string what;  // a part of the message
    // Runs in a write transaction of its own that is committed before the check, for edits that
    // show their effect only once the program has written again.
    std::function<void(Transaction&)> then = nullptr;  // through the store, after the edit
  };
  const std::string zero_hash = bytes(std::string(64, '0'));
  // Where an edit breaks several leaves, the lowest counts: swapping leaves 2 and 6 gives 2. The
  // reordered tokens pass through NULL so that no two rows of the table hold one leaf at a time.
  // Leaf 0 then holds serial 100003 and leaf 1 serial 100002, so the order fails at 1. With the
  // size raised to 2^62 the check must still stop at leaf 11, the first without a record, and
  // cannot step through every leaf.
  const Case cases[] = {
      {"a token's field", "UPDATE tokens SET authority = 'Mallory' WHERE serial = 100001", 0,
       "the token serial 100001 differs from what was logged"},
      {"a standard token's bytes", "UPDATE standard_tokens SET der = " + bytes("3082") + " WHERE serial = 100002", 1,
       "the standard token serial 100002 differs from what was logged"},
      {"a seal's field", "UPDATE seals SET signed_at = 0 WHERE seal_id = 'S1'", 2,
       "the seal 'S1' differs from what was logged"},
      {"a proposal's field", "UPDATE proposals SET destination = 'MALLORY' WHERE id = 'P1'", 3,
       "the proposal 'P1' differs from what was logged"},
      {"an approval's field", "UPDATE approvals SET approved_at = 0", 4,
       "the approval of proposal 'P1' by 'alice' differs from what was logged"},
      {"an execution undone", "UPDATE proposals SET executed = " + flag(false), 5,
       "no record holds it: a row was deleted"},
      {"a ledger entry's field", "UPDATE ledger SET account = 'ACC-X' WHERE sequence = 2", 9,
       "the ledger entry 2 differs from what was logged"},
      {"a row deleted", "DELETE FROM seals WHERE seal_id = 'S2'", 8, "no record holds it: a row was deleted"},
      {"a row added without a leaf",
       "INSERT INTO seals (seal_id, document_hash, signature_hex, signer_identity, signed_at)"
       " VALUES ('S3', 'd', 'sig-3', 'O', 1)",
       11, "the seal 'S3' is in no leaf: it was added behind the program's back"},
      {"an execution marked without a leaf",
       "INSERT INTO proposals (id, title, destination, amount, required_approvals, total_signers, executed)"
       " VALUES ('P9', 't', 'd', 1, 1, 1, " +
           flag(true) + ")",
       11, "proposal 'P9' is in no leaf"},
      {"a row claiming a leaf held",
       "INSERT INTO ledger (sequence, event, account, amount, timestamp, previous_hash, hash, leaf)"
       " VALUES (3, 'E', 'A', 0, 0, 'h2', 'h3', 7)",
       7, "ledger entry 3"},
      {"two rows' leaves swapped",
       "UPDATE seals SET leaf = 6 WHERE seal_id = 'S1'; UPDATE ledger SET leaf = 2 WHERE sequence = 1", 2,
       "the ledger entry 1 differs from what was logged"},
      {"a serial reused",
       "DELETE FROM tokens WHERE serial = 100004; UPDATE token_counter SET last_serial = 100003", 10,
       "no record holds it: a row was deleted",
       [](Transaction& t) {
         // The edit set the counter back, so serial 100004 is accepted once more. The log's size
         // is still 11, so the new token takes leaf 11 and does not fill the gap at leaf 10, which
         // is what gives the deletion away.
         must(t.add_token(token_row(100004, "other")));
         EXPECT_EQ(must(t.token_leaf(100004)), 11u);
       }},
      // Reordered rows whose hashes are then made again by the program (a
      // write completes a log whose hashes stop short) agree with their
      // tree: only the serials' order tells.
      {"tokens reordered and the hashes made again",
       "UPDATE tokens SET leaf = NULL WHERE serial = 100001; UPDATE tokens SET leaf = 0 WHERE serial = 100003;"
       " UPDATE tokens SET leaf = 7 WHERE serial = 100001; DELETE FROM log_hashes",
       1, "token serial 100002 is logged after serial 100003: a serial was reused or rows were reordered",
       [](Transaction& t) { must(t.add_seal(seal_row("S3", "sig-3"))); }},
      {"a leaf's hash", "UPDATE log_hashes SET hash = " + zero_hash + " WHERE level = 0 AND idx = 4", 4,
       "the approval of proposal 'P1' by 'alice' differs from what was logged"},
      {"a subtree's hash", "UPDATE log_hashes SET hash = " + zero_hash + " WHERE level = 1 AND idx = 1", 2,
       "the tree's hash at level 1, index 1 is not the one its leaves make"},
      {"a hash row deleted", "DELETE FROM log_hashes WHERE level = 0 AND idx = 9", 9,
       "its hash is missing from the tree"},
      {"the size lowered", "UPDATE log_state SET size = 10", 10,
       "the token serial 100004 claims leaf 10, beyond the log's 10 leaves"},
      {"the size raised", "UPDATE log_state SET size = 12", 11, "no record holds it"},
      {"the size raised past any tree", "UPDATE log_state SET size = 4611686018427387904", 11,
       "no record holds it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_place();
    // The store stays open while the SQL edits its data over another connection, so the later
    // transaction must read the edited rows and not rely on anything remembered from filling it.
    auto store = open_store();
    fill_eleven_leaves(*store);
    sql(c.edit);
    if (c.then) {
      auto t = must(store->begin(Store::Mode::Write));
      c.then(*t);
      must(t->commit());
    }
    auto t = must(store->begin(Store::Mode::Read));
    const LogCheck check = must(t->check_log());
    // Also guards the dereferences below. A failure here ends the whole test, so the remaining
    // cases do not run, while the EXPECTs after it let them go on.
    ASSERT_TRUE(check.broken);
    EXPECT_EQ(check.broken->leaf, c.leaf) << check.broken->what;
    EXPECT_NE(check.broken->what.find(c.what), std::string::npos) << check.broken->what;
  }
}

// An upgrade gives leaves in one transaction and their hashes in the next:
// a store left between the two (the program stopped) shows the missing
// hashes, and the next write makes them before its own leaf.
TEST_P(LogTest, LeavesWithoutHashesGetThemAtTheNextWrite) {
  auto store = open_store();
  std::vector<LoggedRecord> records = fill_eleven_leaves(*store);
  // Leaves the rows, their leaf numbers and the log's size in place and drops only the hashes,
  // which is the state between the upgrade's two transactions.
  sql("DELETE FROM log_hashes");
  {
    // A read transaction does not fill in the hashes; it reports the first one missing, at leaf 0.
    auto t = must(store->begin(Store::Mode::Read));
    const LogCheck check = must(t->check_log());
    ASSERT_TRUE(check.broken);
    EXPECT_EQ(check.broken->leaf, 0u);
    EXPECT_EQ(check.broken->what, "its hash is missing from the tree");
  }
  auto t = must(store->begin(Store::Mode::Write));
  // This one call has to make the hashes of leaves 0 to 10 and the subtrees over them before it
  // adds its own leaf 11. The checks below would fail on any that was left out.
  must(t->add_seal(seal_row("S3", "sig-3")));
  records.push_back(seal_row("S3", "sig-3"));
  expect_log(*t, records);
  expect_sound(*t, records);
  must(t->commit());
}

// Without its size there is no tree to check: a failure of the store, not a
// broken leaf.
TEST_P(LogTest, ALostLogStateIsAFailure) {
  auto store = open_store();
  fill_eleven_leaves(*store);
  sql("DELETE FROM log_state");
  // A write transaction, so that adding a token can be tried as well as the reads.
  auto t = must(store->begin(Store::Mode::Write));
  const std::string damaged = testing::store_message(path_, "its log state is missing; the store was damaged");
  EXPECT_EQ(failure_of(t->check_log()), damaged);
  EXPECT_EQ(failure_of(t->log_size()), damaged);
  EXPECT_EQ(failure_of(t->add_token(token_row(100005))), damaged);
  // The refused token left no row: a record and its leaf are kept together or not at all. Looking
  // up a token does not need the log state and still works.
  EXPECT_EQ(must(t->token(100005)), std::nullopt);
}

// Rows of every kind as version 2 kept them, added out of their keys' order.
std::vector<LoggedRecord> version2_records() {
  // Listed in the order the upgrade numbers them. Both kinds of token are merged by serial. Seals,
  // proposals and approvals keep the order they were inserted in, so S-B comes before S-A and P2
  // before P1. Executions follow all approvals, in their proposals' order, and the ledger comes
  // last by sequence. P2 and P3 appear as not executed because their executions have leaves of
  // their own.
  return {TokenRow{100001, 11, "h1", "A", "s1"},
          StandardTokenRow{100002, 22, "\x30\x82"},
          TokenRow{100003, 33, "h3", "A", "s3"},
          StandardTokenRow{100004, 44, "\x30\x84"},
          SealRow{"S-B", "db", "sig-b", "O", 2},
          SealRow{"S-A", "da", "sig-a", "O", 1},
          ProposalRow{"P2", "t2", "d2", 2, 1, 1, false},
          ProposalRow{"P1", "t1", "d1", 1, 1, 1, false},
          ProposalRow{"P3", "t3", "d3", 3, 1, 1, false},
          LoggedApproval{"P1", ApprovalRow{"bob", "g1", 5}},
          LoggedApproval{"P2", ApprovalRow{"alice", "g2", 6}},
          LoggedApproval{"P1", ApprovalRow{"alice", "g3", 7}},
          LoggedExecution{"P2"},
          LoggedExecution{"P3"},
          LedgerRow{1, "E", "A1", 1, 1, "genesis", "h1"},
          LedgerRow{2, "E", "A2", 2, 2, "h1", "h2"},
          LedgerRow{3, "E", "A3", 3, 3, "h2", "h3"}};
}

TEST_P(LogTest, AnUpgradedStoreGivesItsRecordsLeavesInTheDocumentedOrder) {
  const std::string seal = "INSERT INTO seals (seal_id, document_hash, signature_hex, signer_identity, signed_at) ";
  const std::string proposal =
      "INSERT INTO proposals (id, title, destination, amount, required_approvals, total_signers, executed) ";
  const std::string approval = "INSERT INTO approvals (proposal_id, officer, approval_digest, approved_at) ";
  // Version 1 kept no standard tokens.
  for (const int version : {2, 1}) {
    SCOPED_TRACE("version " + std::to_string(version));
    new_place();
    // Rows added by SQL do not move the serial counter, so it is set by hand to match them. The
    // rows go in with the higher serial first, as the plain tokens do below, so that only sorting
    // by serial gives the expected order.
    const std::string standard_tokens =
        version < 2 ? ""
                    : "INSERT INTO standard_tokens VALUES (100004, 44, " + bytes("3084") + ");"
                      "INSERT INTO standard_tokens VALUES (100002, 22, " + bytes("3082") + ");"
                      "UPDATE token_counter SET last_serial = 100004, newest_serial = 100004, newest_time_ms = 44;";
    make_old(version,
             "INSERT INTO tokens VALUES (100003, 33, 'h3', 'A', 's3');"
             "INSERT INTO tokens VALUES (100001, 11, 'h1', 'A', 's1');" +
                 standard_tokens + seal + "VALUES ('S-B', 'db', 'sig-b', 'O', 2);" + seal +
                 "VALUES ('S-A', 'da', 'sig-a', 'O', 1);" + proposal + "VALUES ('P2', 't2', 'd2', 2, 1, 1, " +
                 flag(true) + ");" + proposal + "VALUES ('P1', 't1', 'd1', 1, 1, 1, " + flag(false) + ");" +
                 proposal + "VALUES ('P3', 't3', 'd3', 3, 1, 1, " + flag(true) + ");" + approval +
                 "VALUES ('P1', 'bob', 'g1', 5);" + approval + "VALUES ('P2', 'alice', 'g2', 6);" + approval +
                 "VALUES ('P1', 'alice', 'g3', 7);"
                 "INSERT INTO ledger VALUES (1, 'E', 'A1', 1, 1, 'genesis', 'h1');"
                 "INSERT INTO ledger VALUES (2, 'E', 'A2', 2, 2, 'h1', 'h2');"
                 "INSERT INTO ledger VALUES (3, 'E', 'A3', 3, 3, 'h2', 'h3');");
    std::vector<LoggedRecord> records = version2_records();
    if (version < 2) {
      // The order of the rest does not change, so version 1 expects 15 records where version 2
      // expects 17.
      std::erase_if(records, [](const LoggedRecord& r) { return std::holds_alternative<StandardTokenRow>(r); });
    }
    {
      // Opening does the whole upgrade, both the leaves and their hashes, so a read transaction
      // straight afterwards must already find a complete log.
      auto store = open_store();
      EXPECT_EQ(sql(server() ? "SELECT version FROM evidence_store" : "PRAGMA user_version"),
                std::to_string(kSchemaVersion));
      auto t = must(store->begin(Store::Mode::Read));
      expect_log(*t, records);
      expect_sound(*t, records);
    }
    auto store = open_store();  // opened again: nothing left to complete
    auto t = must(store->begin(Store::Mode::Write));
    must(t->add_token(token_row(100005)));
    // P1 was not executed in the old store, so this appends a leaf. For version 2 the upgraded log
    // ends at leaf 16, the token above takes 17 and this execution 18.
    must(t->set_executed("P1"));
    records.push_back(token_row(100005));
    records.push_back(LoggedExecution{"P1"});
    expect_log(*t, records);
    expect_sound(*t, records);
    must(t->commit());
  }
}

// One checkpoint per size: a new signature of a size (another key's)
// takes the place of the one kept.
TEST_P(LogTest, CheckpointsAreKeptOnePerSizeTheNewestSignature) {
  {
    auto store = open_store();
    auto t = must(store->begin(Store::Mode::Write));
    EXPECT_EQ(must(t->newest_checkpoint()), std::nullopt);
    EXPECT_EQ(must(t->checkpoint_at(0)), std::nullopt);
    // Kept out of order, so that the newest checkpoint, the one of size 7, is neither the first
    // nor the last written. The newest is the one with the largest size.
    for (const std::uint64_t size : {3u, 7u, 5u}) {
      must(t->keep_checkpoint({size, "origin\n" + std::to_string(size) + "\nroot\n\n— sig\n"}));
    }
    must(t->keep_checkpoint({5, "another note of size 5"}));
    // Refused with an error, yet the transaction goes on: the commit below still keeps the
    // checkpoints before it. Asking for a checkpoint at this size, at the end, gives none and no
    // error.
    EXPECT_EQ(failure_of(t->keep_checkpoint({kMax, "x"})),
              testing::store_message(path_, "a checkpoint beyond the largest log"));
    must(t->commit());
  }
  auto store = open_store();
  auto t = must(store->begin(Store::Mode::Read));
  EXPECT_EQ(must(t->newest_checkpoint()), (KeptCheckpoint{7, "origin\n7\nroot\n\n— sig\n"}));
  EXPECT_EQ(must(t->checkpoint_at(5)), (KeptCheckpoint{5, "another note of size 5"}));
  EXPECT_EQ(must(t->checkpoint_at(3)), (KeptCheckpoint{3, "origin\n3\nroot\n\n— sig\n"}));
  EXPECT_EQ(must(t->checkpoint_at(4)), std::nullopt);
  EXPECT_EQ(must(t->checkpoint_at(kMax)), std::nullopt);
}

#ifndef _WIN32

// A version-2 file that cannot be written keeps its records readable but
// has no log to give.
TEST(StoreLog, AReadOnlyOlderStoreIsReadButHasNoLog) {
  const testing::TestFolder folder;
  const std::string path = folder.file("evidence.db");
  // Built by plain SQL at version 2, with one token and one ledger entry, so that the older reads
  // have something to find while no row has a leaf.
  testing::file_sql(path, std::string(sqlite::schema_step(1)) + sqlite::schema_step(2) +
                              "PRAGMA application_id = " + std::to_string(kApplicationId) +
                              "; PRAGMA user_version = 2;"
                              "INSERT INTO tokens VALUES (100001, 1, 'h', 'a', 's');"
                              "INSERT INTO ledger VALUES (1, 'E', 'A', 1, 2, 'genesis', 'h1');");
  ::chmod(path.c_str(), 0400);
  // Root can write to a file whatever its mode, so under root the file is given to user 65534 and
  // opened as that user. Otherwise the current user serves. The folder is opened to all, so that
  // only the file's own mode keeps it from being written.
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
  ASSERT_EQ(::chown(path.c_str(), user, group), 0);
  ::chmod(folder.path().c_str(), 0777);
  const std::string bytes = testing::file_bytes(path);
  // Everything seen as that user comes back as one string, and the expectations are made on it
  // afterwards. A failure to open or to begin returns its message, which then differs from the
  // expected text.
  const std::string outcome = testing::as_ordinary_user(user, group, [&]() -> std::string {
    auto store = open(path);
    if (!store) return store.error().message;
    auto t = (*store)->begin(Store::Mode::Read);
    if (!t) return t.error().message;
    Transaction& read = **t;
    std::string out;
    const auto token = read.token(100001);
    // Two conditions: the call succeeded, and it found a row. The ledger's tip below is tested the
    // same way.
    out += token && *token ? "token read" : "token: " + failure_of(token);
    const auto tip = read.ledger_tip();
    out += tip && *tip ? "; ledger read" : "; ledger: " + failure_of(tip);
    const auto each = read.each_logged([](std::optional<std::uint64_t>, const LoggedRecord&) { return true; });
    // Each call that needs the log must fail with the same message. There are eight, and the loop
    // that builds the expected text counts to eight, so change the two together.
    for (const std::string& failure :
         {failure_of(read.log_size()), failure_of(read.log_hash(0, 0)), failure_of(read.token_leaf(100001)),
          failure_of(read.seal_leaf("s")), failure_of(each), failure_of(read.check_log()),
          failure_of(read.newest_checkpoint()), failure_of(read.checkpoint_at(1))}) {
      out += "\n" + failure;
    }
    return out;
  });
  if (outcome == "no ordinary user") GTEST_SKIP() << "cannot run as an ordinary user here";
  const std::string no_log = "\nstore '" + path +
                             "': it was made by an older version of this program and is read-only here, so it "
                             "holds no log yet: open it once where it can be written to add the log";
  std::string expected = "token read; ledger read";
  for (int i = 0; i < 8; ++i) expected += no_log;
  EXPECT_EQ(outcome, expected);
  // Comparing inside EXPECT_TRUE prints only the short message on a mismatch, where EXPECT_EQ
  // would print both files' bytes.
  EXPECT_TRUE(testing::file_bytes(path) == bytes) << "the file changed";
}

#endif

}  // namespace
}  // namespace store
