// What of a server's URI may be printed, and the URIs refused before libpq
// could quote part of a password.
#include "server_location.h"

#include <gtest/gtest.h>

#include "pg_connection.h"
#include "store/store.h"

namespace store {
namespace {

TEST(ServerLocation, PrintsUserHostPortAndDatabaseOnly) {
  struct Case {
    std::string uri, printed;
  };
  const Case cases[] = {
      {"postgresql://notary:s3cret@db.example:5433/evidence?sslmode=verify-full&sslrootcert=/etc/ca.pem",
       "postgresql://notary@db.example:5433/evidence"},
      {"postgres://db.example/evidence", "postgres://db.example/evidence"},
      {"postgresql://", "postgresql://"},
      {"postgresql://:only-a-password@h/d", "postgresql://h/d"},
      {"postgresql://u@h1:5432,h2:5433/d?target_session_attrs=read-write", "postgresql://u@h1:5432,h2:5433/d"},
      {"postgresql://[::1]:5432/d", "postgresql://[::1]:5432/d"},
      // The query's parts replace the URI's; its password is never shown.
      {"postgresql:///evidence?host=/run/pg%20x&port=5433&user=o%40x&password=pw&dbname=other",
       "postgresql://o%40x@%2Frun%2Fpg%20x:5433/other"},
      {"postgresql://u:p%40ss@h/d%20b", "postgresql://u@h/d%20b"},
      // The query's host keeps the URI's port; bytes outside printable ASCII
      // in a host are percent-encoded.
      {"postgresql://u@127.0.0.1:5433/d?host=localhost", "postgresql://u@localhost:5433/d"},
      {"postgresql://[::1]:7/d?host=h", "postgresql://h:7/d"},
      {"postgresql://u@h\xff x,h2/d", "postgresql://u@h%FF%20x,h2/d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server::printable(c.uri), c.printed) << c.uri;
    EXPECT_EQ(printable_location(c.uri), c.printed) << c.uri;
    EXPECT_TRUE(is_server_location(c.uri)) << c.uri;
  }
  for (const char* path : {"evidence.db", "/var/postgresql://x", "C:/evidence.db", "C:\\x.db", "a:b/c.db",
                           "postgres/evidence.db", "postgresql.db", " spaced.db"}) {
    EXPECT_FALSE(is_server_location(path)) << path;
    EXPECT_FALSE(server::looks_like_uri(path)) << path;
    EXPECT_EQ(printable_location(path), path);
  }
}

TEST(ServerLocation, MistypedServersAreNoFilesAndShowOnlyTheirScheme) {
  struct Case {
    std::string location, printed;
  };
  const Case cases[] = {
      {"POSTGRESQL://u:secret@h/d", "POSTGRESQL:…"},
      {"postgresql:/u:secret@h/d", "postgresql:…"},
      {"pgsql://u:secret@h/d", "pgsql:…"},
      {" postgresql://u:secret@h/d", "postgresql:…"},
      {"\"postgresql://u:secret@h/d\"", "postgresql:…"},
      {"\n<postgresql://u:secret@h/d>", "postgresql:…"},
      {"postgresql//u:secret@h/d", "postgresql:…"},
      {"postgresql:u:secret@h", "postgresql:…"},
      {"Postgres:", "Postgres:…"},
      {"file:///tmp/evidence.db", "file:…"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(is_server_location(c.location)) << c.location;
    EXPECT_TRUE(server::looks_like_uri(c.location)) << c.location;
    EXPECT_EQ(printable_location(c.location), c.printed);
    const auto opened = open(c.location);
    ASSERT_FALSE(opened) << c.location;
    EXPECT_EQ(opened.error().message.find("secret"), std::string::npos) << opened.error().message;
    EXPECT_TRUE(opened.error().message.starts_with("store '" + c.printed + "': not a location of a store"))
        << opened.error().message;
  }
}

// libpq's messages about these would quote the part it could not read, which
// is part of the password; they are refused before libpq sees them, quoting
// nothing.
TEST(ServerLocation, AmbiguousUrisAreRefusedWithoutQuotingThem) {
  struct Case {
    std::string uri, reason;
  };
  const std::string at = "the location's user name or password holds an '@' or '/' that is not percent-encoded";
  const std::string host = "a host or port in the location is malformed";
  const Case cases[] = {
      {"postgresql://notary:SECRET@PW@127.0.0.1:5432/d", at},
      {"postgresql://notary:SECRET/PW@127.0.0.1:5432/d", at},
      {"postgresql://notary:SECRETPW", host},
      {"postgresql://h1:5432,notary:SECRET/d", host},
      {"postgresql://notary:SECRET@[::1/d", host},
      {"postgresql://notary:SECRET@[]/d", host},
      {"postgresql://notary:SECRET@[::1]x/d", host},
      {"postgresql://notary:SECRET@h,[::1/d", host},
      {"postgresql://notary:SECRET@h]x/d", host},
      {"postgresql://dbhost?password=SE@CRET", at},
      {"postgresql://?host=h&password=SE@CRET", at},
      {"postgresql://u@h/d?sslmode=require&pass%77ord=SECRET%zzPW", "a '%' in the location is not followed"},
      {"postgresql://u:SECRET%4@h/d", "a '%' in the location is not followed"},
      {"postgresql://u:SECRET%00@h/d", "a '%' in the location is not followed"},
      {"postgresql://u@h/d?password=SEC=RET", "a parameter after the location's '?' is not name=value"},
      {"postgresql://u@h/d?passwordSECRET", "a parameter after the location's '?' is not name=value"},
  };
  for (const Case& c : cases) {
    const auto refused = server::refusal(c.uri);
    ASSERT_TRUE(refused) << c.uri;
    EXPECT_TRUE(refused->starts_with(c.reason)) << *refused;
    EXPECT_EQ(server::printable(c.uri), "postgresql:…") << c.uri;
    const auto opened = open(c.uri);
    ASSERT_FALSE(opened) << c.uri;
    EXPECT_EQ(opened.error().message, "store 'postgresql:…': " + *refused);
  }
  for (const char* uri : {"postgresql://u:p%40ss@h:5432,[::1]:7/d?sslmode=require&password=a%3Db",
                          "postgresql://u@h/d?sslrootcert=/home/a@b/ca.crt", "postgresql://", "postgres:///d?host=/run"}) {
    EXPECT_FALSE(server::refusal(uri)) << uri;
  }
}

TEST(ServerLocation, UsageTextsLoseEverythingOfALocationAfterItsScheme) {
  struct Case {
    std::string text, cut;
  };
  const Case cases[] = {
      {"error: unexpected argument 'postgresql://u:SECRET@h/d' found\n", "error: unexpected argument 'postgresql:…' found\n"},
      {"a \"POSTGRES://u:SECRET@h\" and postgresql:u:SECRET b", "a \"POSTGRES:…\" and postgresql:… b"},
      {"postgres://x?password=SECRET\npostgresql://y", "postgres:…\npostgresql:…"},
      {"no location here: evidence.db", "no location here: evidence.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_server_locations(c.text), c.cut) << c.text;
}

TEST(ServerLocation, QuotedTextsThatMayCarryCredentialsShowOnlyTheirScheme) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"cannot read 'postgresql://u:SECRET@h/d': gone", "cannot read 'postgresql:…': gone"},
      {"cannot read 'u:SECRET@h/d': gone", "cannot read '…': gone"},
      {"cannot read 'postgresql ://u:SECRET@h/d'", "cannot read 'postgresql:…'"},
      {"cannot read 'postgresql=//u:SECRET@h/d'", "cannot read 'postgresql:…'"},
      {"cannot read 'postgresql;//u:SECRET@h/d'", "cannot read 'postgresql:…'"},
      {"cannot read 'postgresql.//u:SECRET@h/d'", "cannot read 'postgresql:…'"},
      {"cannot read 'PostgreSQL ://u:SECRET@h/d'", "cannot read 'PostgreSQL:…'"},
      {"store 'host=h password=SECRET': x", "store '…': x"},
      {"record 'a.json': member 'b' is missing", "record 'a.json': member 'b' is missing"},
      {"store 'postgresql://u@h:5432/d': busy", "store 'postgresql://u@h:5432/d': busy"},
      {"cannot read 'C:\\Users\\me@home\\key': gone", "cannot read 'C:\\Users\\me@home\\key': gone"},
      {"cannot read 'backup.d/evidence.db' or 'mail@host.txt'", "cannot read 'backup.d/evidence.db' or 'mail@host.txt'"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_quoted_credentials(c.text), c.shown) << c.text;
}

TEST(ServerLocation, ServersOffThisMachineWithoutVerifyFullAreUnchecked) {
  const std::pair<const char*, bool> cases[] = {
      {"postgresql://u@db.example/d", true},
      {"postgresql://u@db.example/d?sslmode=require", true},
      {"postgresql://u@db.example/d?sslmode=verify-ca", true},
      {"postgresql://u@db.example/d?sslmode=verify-full", false},
      {"postgresql://u@localhost:5432/d", false},
      {"postgresql://u@127.0.0.1,[::1]:7/d", false},
      {"postgresql://u@127.0.0.1,db.example/d", true},
      {"postgresql:///d?host=/run/postgresql", false},
      {"postgresql://%2Frun%2Fpostgresql/d", false},
      {"postgresql://u@localhost/d?host=db.example", true},
      {"/srv/evidence.db", false},
  };
  for (const auto& [uri, unchecked] : cases) EXPECT_EQ(certificate_unchecked(uri), unchecked) << uri;
}

TEST(ServerLocation, LibpqMessagesBecomeOneLine) {
  struct Case {
    std::string message, line;
  };
  const Case cases[] = {
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused. "
       "Is the server running on that host and accepting TCP/IP connections?"},
      {"server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n"
       "\tbefore or while processing the request.\n",
       "server closed the connection unexpectedly. This probably means the server terminated abnormally "
       "before or while processing the request."},
      {"connection to server at \"a\" failed: timeout expired\nconnection to server at \"b\" failed: refused\n",
       "connection to server at \"a\" failed: timeout expired; connection to server at \"b\" failed: refused"},
      {"FATAL:  password authentication failed for user \"x\"\n", "FATAL:  password authentication failed for user \"x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(pg::one_line(c.message), c.line);
}

}  // namespace
}  // namespace store
