// What of a server's URI may be printed, and the passwords kept out of
// every message.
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
      // An unescaped '/' in a password: libpq fails it; no part of it is printed.
      {"postgresql://u:pa/ss@h/d", "postgresql://u@h/d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server::printable(c.uri), c.printed) << c.uri;
    EXPECT_EQ(printable_location(c.uri), c.printed) << c.uri;
    EXPECT_TRUE(is_server_location(c.uri)) << c.uri;
  }
  for (const char* path : {"evidence.db", "/var/postgresql://x", "POSTGRESQL://u:p@h/d", "postgresql:/x"}) {
    EXPECT_FALSE(is_server_location(path)) << path;
    EXPECT_EQ(printable_location(path), path);
  }
}

TEST(ServerLocation, PasswordsAreTakenOutOfMessagesInEveryForm) {
  const auto secrets = server::passwords("postgresql://u:p%40ss@h/d?password=second&sslmode=require");
  EXPECT_EQ(secrets, (std::vector<std::string>{"p%40ss", "p@ss", "second", "second"}));
  EXPECT_EQ(server::without("bad token \"p%40ss\", then p@ss and second", secrets), "bad token \"***\", then *** and ***");
  EXPECT_TRUE(server::passwords("postgresql://u@h/d?password=").empty());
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
