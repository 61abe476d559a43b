// Opening SQLite stores: what is refused (and left untouched), what a new
// store looks like on disk, and stores that cannot be written.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>

#include "sqlite_schema.h"
#include "store/store.h"
#include "store_testing.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace store {
namespace {

using testing::TestFolder;
#ifndef _WIN32
using testing::as_ordinary_user;
#endif
using testing::file_bytes;
namespace fs = std::filesystem;

// Going through u8string makes the path read the bytes as UTF-8 on every platform; a plain
// std::string would be taken in the local code page on Windows.
fs::path native(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// Runs SQL on a database with SQLite alone, as another program would.
void run_sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  // Read before the close, which ends the life of SQLite's text; it is used only when opening or
  // running failed.
  const std::string error = sqlite3_errmsg(db);
  sqlite3_close(db);
  if (!ok) throw std::runtime_error(error);
}

// The first value of the first row of a query, as text.
std::string query_sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  // Stays as the answer when the file does not open, the SQL does not compile or no row comes
  // back, so a comparison in a test fails with a readable value.
  std::string value = "(error)";
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// A store holding token 100001.
void make_store(const std::string& path) {
  // Failures throw instead of using ASSERT, so this can serve inside other helpers and case
  // lambdas, and a test never goes on with a half-made store. The token lasts only through the
  // explicit commit.
  auto store = open(path);
  if (!store) throw std::runtime_error(store.error().message);
  auto transaction = (*store)->begin(Store::Mode::Write);
  if (!transaction || !(*transaction)->add_token({100001, 1, "h", "a", "s"}) || !(*transaction)->commit()) {
    throw std::runtime_error("cannot fill " + path);
  }
}

// Each case builds a path that must be refused, notes its type and bytes, tries to open it, then
// checks the exact message and that neither type nor bytes changed.
TEST(StoreOpen, RefusesWhatIsNotItsStoreAndLeavesItAsItWas) {
  struct Case {
    const char* name;
    std::string file;  // inside the test folder
    std::function<void(const std::string& path)> make;
    std::string reason;
  };
  const TestFolder folder;
  const Case cases[] = {
      {"folder", "folder.db", [](const std::string& path) { fs::create_directory(native(path)); },
       "is a folder, not a store file"},
      {"not SQLite", "words.db",
       [](const std::string& path) { std::ofstream(native(path), std::ios::binary) << "no database here\n"; },
       "file is not a database"},
      {"another program's tables", "tables.db",
       [](const std::string& path) { run_sql(path, "CREATE TABLE notes (x); INSERT INTO notes VALUES (1);"); },
       "an SQLite database of another program, not an evidence store"},
      {"another program's id", "marked.db",
       [](const std::string& path) { run_sql(path, "PRAGMA application_id = 42; PRAGMA user_version = 1;"); },
       "an SQLite database of another program, not an evidence store"},
      {"newer version", "newer.db",
       [](const std::string& path) {
         // A real store comes first, so that the application id is right and the version, one
         // above kSchemaVersion, is the only ground for refusal.
         make_store(path);
         run_sql(path, ("PRAGMA user_version = " + std::to_string(sqlite::kSchemaVersion + 1)).c_str());
       },
       "made by a newer version of this program (store version " + std::to_string(sqlite::kSchemaVersion + 1) +
           "; this version knows up to " + std::to_string(sqlite::kSchemaVersion) + ")"},
      {"missing folder", "no/such/evidence.db", [](const std::string&) {},
       "folder '" + folder.file("no/such") + "' does not exist"},
  };
  for (const Case& c : cases) {
    const std::string path = folder.file(c.file);
    c.make(path);
    // A missing path gives the type not_found instead of an error, so the missing-folder case
    // compares not_found before with not_found after.
    const auto type = fs::status(native(path)).type();
    const std::string bytes = file_bytes(path);

    const auto opened = open(path, OpenOptions{std::chrono::milliseconds(100)});
    // Must stop the test here: error() below may be read only when opening failed.
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message, "store '" + path + "': " + c.reason) << c.name;
    EXPECT_EQ(fs::status(native(path)).type(), type) << c.name;
    // Compared inside EXPECT_TRUE so that a failure prints the case name and not two whole
    // database files.
    EXPECT_TRUE(file_bytes(path) == bytes) << c.name << ": the file changed";
  }
  EXPECT_FALSE(fs::exists(folder.path() / "no")) << "a missing folder is not created";
}

// A path with no file and a file of zero bytes must end up alike: inspect() finds no objects,
// application id 0 and version 0 in both, and takes that for a new store.
TEST(StoreOpen, NewOrEmptyFileBecomesAVersionedStore) {
  const TestFolder folder;
  const std::string created = folder.file("new.db");
  const std::string empty = folder.file("empty.db");
  std::ofstream(native(empty), std::ios::binary).close();
  for (const std::string& path : {created, empty}) {
    make_store(path);
    EXPECT_EQ(query_sql(path, "PRAGMA application_id"), std::to_string(sqlite::kApplicationId)) << path;
    EXPECT_EQ(query_sql(path, "PRAGMA user_version"), std::to_string(sqlite::kSchemaVersion)) << path;
    // WAL mode is recorded in the database file itself, so a separate plain connection reports it
    // too.
    EXPECT_EQ(query_sql(path, "PRAGMA journal_mode"), "wal") << path;
    EXPECT_EQ(query_sql(path, "SELECT serial FROM tokens"), "100001") << path;
    // Opened again, it is taken as it is.
    const std::string bytes = file_bytes(path);
    // The opened store is a temporary, closed again at the end of this statement, so the bytes are
    // compared after anything closing might write.
    EXPECT_TRUE(open(path)) << path;
    EXPECT_TRUE(file_bytes(path) == bytes) << path << ": the file changed";
  }
}

// The schema holds the rules whoever writes, not only this library's calls.
TEST(StoreOpen, SchemaRefusesRepeatsAndForksFromAnyWriter) {
  const TestFolder folder;
  const std::string path = folder.file("evidence.db");
  make_store(path);
  // Rows as another program writes them, with no leaf.
  run_sql(path,
          "INSERT INTO ledger VALUES (1, 'E', 'A', 0, 0, 'genesis', 'h1', NULL);"
          "INSERT INTO ledger VALUES (2, 'E', 'A', 0, 0, 'h1', 'h2', NULL);"
          "INSERT INTO seals VALUES ('S', 'd', 'sig', 'O', 0, NULL);");
  // One broken rule per row, in order: serial 100001 repeated; sequence 2 repeated; sequence 3
  // naming h1 as its previous hash where the tip is h2, a fork; sequence 4 while 3 is still
  // absent; signature 'sig' repeated under another seal id; and text in an integer column, which a
  // STRICT table rejects.
  const char* refused[] = {
      "INSERT INTO tokens VALUES (100001, 0, 'h', 'a', 'other', NULL)",
      "INSERT INTO ledger VALUES (2, 'E', 'A', 0, 0, 'h1', 'h2b', NULL)",
      "INSERT INTO ledger VALUES (3, 'E', 'A', 0, 0, 'h1', 'h3', NULL)",
      "INSERT INTO ledger VALUES (4, 'E', 'A', 0, 0, 'h2', 'h4', NULL)",
      "INSERT INTO seals VALUES ('S2', 'd2', 'sig', 'O', 0, NULL)",
      "INSERT INTO tokens VALUES (100002, 'not a number', 'h', 'a', 's', NULL)",
  };
  for (const char* sql : refused) EXPECT_THROW(run_sql(path, sql), std::runtime_error) << sql;
  // Just the two entries inserted above, so no refused statement left a row behind.
  EXPECT_EQ(query_sql(path, "SELECT count(*) FROM ledger"), "2");
}

// SQLite itself accepts an empty name and opens a temporary database that vanishes on close, so
// the records would be lost without an error; the store has to refuse it.
TEST(StoreOpen, NoLocationIsRefused) {
  const auto opened = open("");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "store '': no file named");
}

// What a user gets from a store: why it does not open, or the
// serial it reads and what writing it gives.
std::string try_store(const std::string& path) {
  // Gives one line to compare, such as "read 100001; write: allowed". A store that does not open
  // gives its error alone, and a failed read still goes on to try writing.
  auto store = open(path);
  if (!store) return store.error().message;
  std::string outcome = "read ";
  {
    // The inner scope ends the Read transaction before the Write one begins, because a store
    // allows one open transaction at a time.
    auto reading = (*store)->begin(Store::Mode::Read);
    // A store without tokens has no last serial and shows as "read 0".
    const auto serial = reading ? (*reading)->last_serial() : std::unexpected(reading.error());
    outcome += serial ? std::to_string(serial->value_or(0)) : serial.error().message;
  }
  auto writing = (*store)->begin(Store::Mode::Write);
  return outcome + "; write: " + (writing ? "allowed" : writing.error().message);
}

#ifndef _WIN32

TEST(StoreOpen, NewFileIsPrivateToItsOwner) {
  const TestFolder folder;
  const std::string path = folder.file("evidence.db");
  const mode_t mask = ::umask(0);  // so that only the store's own choice counts
  make_store(path);
  // This store and its uncommitted transaction stay open to the end of the test, so the modes
  // below are those of files in use.
  auto store = open(path);
  auto transaction = store ? (*store)->begin(Store::Mode::Write) : std::unexpected(store.error());
  ASSERT_TRUE(transaction) << transaction.error().message;
  ASSERT_TRUE((*transaction)->add_token({100002, 1, "h", "a", "s"}));  // the write-ahead log is in use
  ::umask(mask);
  // SQLite creates the log and its index with the permission bits of the database file, so the
  // mode chosen for the main file decides all three.
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

// Every case gets a numbered folder of its own, handed to an ordinary user and then restricted;
// try_store runs as that user and its line is compared with the expected one.
TEST(StoreOpen, PermissionsLimitWhatAnOrdinaryUserCanDo) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;  // 0 for no file
    std::string outcome;  // after "store '<path>'"
  };
  const Case cases[] = {
      {"read-only file", 0700, 0400, "read 100001; write: store '{}': cannot be written: the file is read-only"},
      // The log and its index are kept beside the file, so a read-only
      // folder (which stops only making and removing files) does not matter.
      {"read-only folder", 0500, 0600, "read 100001; write: allowed"},
      {"unreadable file", 0700, 0200, "store '{}': cannot be read: Permission denied"},
      {"new file in a read-only folder", 0500, 0, "store '{}': cannot be created: Permission denied"},
  };
  const TestFolder folder;
  // Root is not held back by permission bits, so a run as root switches to another user and group;
  // any other run uses its own ids.
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
  fs::permissions(folder.path(), fs::perms::all);  // reachable by the ordinary user
  int number = 0;
  for (const Case& c : cases) {
    const fs::path place = folder.path() / std::to_string(++number);
    fs::create_directory(place);
    const std::string path = (place / "evidence.db").string();
    if (c.file_mode != 0) make_store(path);
    // The store was made by the current user, so the folder and whichever of the three files exist
    // change owner; otherwise the modes set below would not apply to the ordinary user as owner.
    for (const fs::path& p : {place, fs::path(path), fs::path(path + "-wal"), fs::path(path + "-shm")}) {
      if (fs::exists(p)) {
        ASSERT_EQ(::chown(p.c_str(), user, group), 0);
      }
    }
    // Modes come last: in a folder already at 0500, a run without root could not have created the
    // store.
    if (c.file_mode != 0) ::chmod(path.c_str(), c.file_mode);
    ::chmod(place.c_str(), c.folder_mode);
    const std::string bytes = file_bytes(path);

    std::string expected = c.outcome;
    // The path is known only inside the loop, so it replaces the {} of the expected text here. The
    // "read-only folder" outcome has no {} and stays as written.
    if (const std::size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
    const std::string outcome = as_ordinary_user(user, group, [&] { return try_store(path); });
    if (outcome == "no ordinary user") GTEST_SKIP() << "cannot run as an ordinary user here";
    EXPECT_EQ(outcome, expected) << c.name;
    EXPECT_TRUE(file_bytes(path) == bytes) << c.name << ": the file changed";
  }
}

TEST(StoreOpen, ReadOnlyFileWhoseLogWasCopiedBackLeavesNothingBeside) {
  const TestFolder folder;
  const std::string path = folder.file("evidence.db");
  make_store(path);
  // This plain connection does not ask SQLite to keep the log on close, as the store's own
  // connections do, which is why the log goes away here.
  query_sql(path, "PRAGMA wal_checkpoint(TRUNCATE)");  // closing this last connection removes the log
  // Checks the starting point: with a log still present, the run below would test another
  // situation.
  ASSERT_FALSE(fs::exists(path + "-wal"));
  ::chmod(path.c_str(), 0400);
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
  ASSERT_EQ(::chown(path.c_str(), user, group), 0);
  ::chmod(folder.path().c_str(), 0777);
  const std::string outcome = as_ordinary_user(user, group, [&] { return try_store(path); });
  if (outcome == "no ordinary user") GTEST_SKIP() << "cannot run as an ordinary user here";
  EXPECT_EQ(outcome, "read 100001; write: store '" + path + "': cannot be written: the file is read-only");
  // The folder is at 0777, so the user could create files in it; that neither appears is due to
  // how the store opens the file.
  EXPECT_FALSE(fs::exists(path + "-shm"));
  EXPECT_FALSE(fs::exists(path + "-wal"));
}

TEST(StoreOpen, MissingStoreIsNotMadeWhenAskedNotTo) {
  const TestFolder folder;
  const std::string path = folder.file("typo.db");
  // The false turns off creation, so a mistyped path is reported and no empty store is left under
  // the wrong name.
  const auto store = open(path, OpenOptions{std::chrono::milliseconds(100), false});
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message, "store '" + path + "': no store here yet (a command that keeps records makes one)");
  EXPECT_FALSE(fs::exists(path));
}

#else

TEST(StoreOpen, ReadOnlyFileIsReadButNotWritten) {
  const TestFolder folder;
  const std::string path = folder.file("evidence.db");
  make_store(path);
  // Windows has a single read-only attribute in place of separate write bits; taking away all
  // three is what sets it.
  fs::permissions(native(path), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const std::string bytes = file_bytes(path);
  EXPECT_EQ(try_store(path), "read 100001; write: store '" + path + "': cannot be written: the file is read-only");
  EXPECT_TRUE(file_bytes(path) == bytes) << "the file changed";
}

#endif

}  // namespace
}  // namespace store
