// Server stores: what is refused (and left untouched), servers that cannot
// be reached, connections lost on the way, and conflicts reported as such.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "schema_version.h"
#include "store/store.h"
#include "store_testing.h"

namespace store {
namespace {

using testing::must;
using testing::TestDatabase;

const TokenRow kToken{100001, 1, "h", "a", "s"};

// SetUp gives each test a TestDatabase of its own. Without a server it skips before database_ is
// set, and the test body, which would dereference it, does not run.
class ServerStore : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::test_server();
    if (!server_) GTEST_SKIP() << testing::kNoServer;
    database_.emplace(*server_);
  }
  const std::string& location() const { return database_->location(); }
  std::string in_store(const std::string& reason) const { return testing::store_message(location(), reason); }
  // Ends every other connection to the test database, as a server restart would.
  void cut_connections() {
    // The connection running this query is left out, so that it can finish and return.
    database_->sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                   " WHERE datname = current_database() AND pid <> pg_backend_pid()");
  }

  std::optional<std::string> server_;
  std::optional<TestDatabase> database_;
};

TEST_F(ServerStore, RefusesAnotherProgramsDatabaseAndANewerStoreAndLeavesThemAsTheyWere) {
  struct Case {
    const char* name;
    const char* make;
    std::string reason;
  };
  // The first case has one of the store's tables but no evidence_store. The second has a version
  // row with both columns, but its application number, 7, is not this program's. A null `make`
  // marks the case that starts from a real store.
  const Case cases[] = {
      {"a table of the store's name", "CREATE TABLE tokens (x int)",
       "a database of another program, not an evidence store"},
      {"another program's version row",
       "CREATE TABLE evidence_store (one boolean PRIMARY KEY, application bigint, version bigint);"
       " INSERT INTO evidence_store VALUES (true, 7, 1)",
       "a database of another program, not an evidence store"},
      {"a newer store", nullptr,
       "made by a newer version of this program (store version " + std::to_string(kSchemaVersion + 1) +
           "; this version knows up to " + std::to_string(kSchemaVersion) + ")"},
  };
  for (const Case& c : cases) {
    // A fresh database for each case, so that one case's tables cannot decide the next one's
    // answer.
    TestDatabase database(*server_);
    if (c.make != nullptr) {
      database.sql(c.make);
    } else {
      // Makes a complete store and closes it at once; raising its version by one then gives a
      // store only the version check can refuse.
      must(open(database.location()));
      database.sql("UPDATE evidence_store SET version = " + std::to_string(kSchemaVersion + 1));
    }
    // Sorted inside the aggregate, so that the two strings differ only when the set of tables
    // does.
    const std::string before = database.sql(
        "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables"
        " WHERE table_schema = 'public'");
    const auto refused = open(database.location());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, testing::store_message(database.location(), c.reason)) << c.name;
    EXPECT_EQ(database.sql("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables"
                           " WHERE table_schema = 'public'"),
              before)
        << c.name;
  }
}

// A table whose name is not one of the store's does not count against the database: it is still
// taken as empty and the store is made beside it.
TEST_F(ServerStore, OtherTablesInTheDatabaseAreLeftAlone) {
  database_->sql("CREATE TABLE notes (x int); INSERT INTO notes VALUES (1)");
  auto store = must(open(location()));
  auto t = must(store->begin(Store::Mode::Write));
  must(t->add_token(kToken));
  must(t->commit());
  EXPECT_EQ(database_->sql("SELECT x FROM notes"), "1");
  EXPECT_EQ(database_->sql("SELECT application || '/' || version FROM evidence_store"),
            std::to_string(0x54534e54) + "/" + std::to_string(kSchemaVersion));
}

// The clients race to create the tables; the advisory lock in bring_up_to_date makes them take
// turns.
TEST_F(ServerStore, ClientsCreatingOneStoreAtOnceAllSucceed) {
  std::vector<std::thread> clients;
  // One slot per thread, so no two threads write the same string; they are read only after every
  // thread is joined.
  std::vector<std::string> failures(6);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    clients.emplace_back([&, i] {
      auto store = open(location());
      if (!store) failures[i] = store.error().message;
    });
  }
  for (std::thread& client : clients) client.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

TEST_F(ServerStore, ServersThatCannotBeUsedAreUnavailableWithLibpqsReasonAndNoPassword) {
  struct Case {
    std::string uri, reason_part;
    Failure::Kind kind;
  };
  const std::string secret = "Pw-never-shown-9";
  // The three cases fail at different stages: no server on the port, a server without the
  // database, and a refused login. The last adds its parameter with "?" or "&", depending on
  // whether the server's URI already has a query.
  const Case cases[] = {
      {"postgresql://notary:" + secret + "@127.0.0.1:1/evidence?connect_timeout=5",
       "port 1 failed: Connection refused", Failure::Kind::Unavailable},
      {testing::with_database(*server_, "no_such_database"), "database \"no_such_database\" does not exist",
       Failure::Kind::Unavailable},
      {*server_ + (server_->find('?') == std::string::npos ? "?" : "&") + "password=" + secret,
       "password authentication failed", Failure::Kind::Unavailable},
  };
  for (const Case& c : cases) {
    const auto refused = open(c.uri);
    ASSERT_FALSE(refused) << c.uri;
    const std::string& message = refused.error().message;
    EXPECT_TRUE(message.starts_with("store '" + printable_location(c.uri) + "': ")) << message;
    EXPECT_NE(message.find(c.reason_part), std::string::npos) << message;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(refused.error().kind, c.kind) << message;
  }
}

TEST_F(ServerStore, LostConnectionFailsTheTransactionAndTheNextOneConnectsAgain) {
  auto store = must(open(location()));
  auto t = must(store->begin(Store::Mode::Write));
  must(t->add_token(kToken));
  cut_connections();
  // The first statement after the cut finds the loss. The transaction keeps that failure, so
  // commit below gives the same kind without asking the server.
  const auto lost = t->add_token(TokenRow{100002, 1, "h", "a", "s"});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, Failure::Kind::Unavailable);
  EXPECT_TRUE(lost.error().message.starts_with(in_store(""))) << lost.error().message;
  const auto commit = t->commit();
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().kind, Failure::Kind::Unavailable);
  // The old transaction must be destroyed before begin is called: its destructor clears the
  // store's open-transaction mark. The assignment below alone would call begin first and be
  // refused.
  t.reset();

  // The first token was never committed, so the server dropped it with the lost connection and the
  // new transaction finds no serial.
  t = must(store->begin(Store::Mode::Write));
  EXPECT_EQ(must(t->last_serial()), std::nullopt);
  must(t->add_token(kToken));
  must(t->commit());
  t.reset();
  // Lost while idle: found out and mended by the next begin.
  cut_connections();
  // The read transaction is a temporary and ends with this statement.
  EXPECT_EQ(must(must(store->begin(Store::Mode::Read))->last_serial()), 100001u);
}

TEST_F(ServerStore, SerialisationFailureIsAConflictAndRollsTheTransactionBack) {
  // Opened only to make the tables, since the trigger needs seals to exist.
  must(open(location()));
  database_->sql(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " RAISE EXCEPTION USING ERRCODE = '40001', MESSAGE = 'could not serialize access'; END $$;"
      " CREATE TRIGGER refuse BEFORE INSERT ON seals FOR EACH ROW EXECUTE FUNCTION refuse()");
  auto store = must(open(location()));
  auto t = must(store->begin(Store::Mode::Write));
  must(t->add_token(kToken));
  // The trigger raises SQLSTATE 40001, the code PostgreSQL uses for serialisation failures, so no
  // second writer is needed to get a conflict.
  const auto conflict = t->add_seal(SealRow{"id", "doc", "sig", "who", 1});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message, in_store("could not serialize access"));
  EXPECT_EQ(conflict.error().kind, Failure::Kind::Conflict);
  // A conflict is not kept as a lost connection is. The commit is refused because the server has
  // marked the transaction failed, hence the different message.
  EXPECT_EQ(t->commit().error().message, in_store("the transaction was rolled back after an earlier failure"));
  t.reset();
  // The token was added before the conflict and is gone too: the whole transaction was undone, not
  // just the failed insert.
  EXPECT_EQ(must(must(store->begin(Store::Mode::Read))->last_serial()), std::nullopt);
}

}  // namespace
}  // namespace store
