// PostgreSQL connection URIs as locations: recognising them, refusing those
// whose reading is ambiguous, and the parts that may be printed. Parsing
// follows libpq's reading of a URI
// (postgresql://[user[:password]@][host][:port][,...][/database][?name=value&...])
// closely enough to find every part; libpq itself decides whether the URI is
// valid.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace store::server {

// Starts with postgresql:// or postgres://.
bool is_uri(std::string_view location);

// Starts (after any blanks, line ends, quotes or '<') like a URI of some
// other scheme: two or more letters, digits, '+', '-' or '.', then ":/"
// ("pgsql://", "postgresql:/x", " postgresql://", "\"postgresql://"), or like
// a server's scheme in any case with its colon or slashes missing
// ("POSTGRESQL:x", "postgres:", "postgresql//x"). Such a location is a
// mistyped server rather than a file's path; it is refused, and only its
// scheme printed.
bool looks_like_uri(std::string_view location);

// Whether a text given as a path or a location reads as one that carries, or
// may carry, a server's credentials: a URI of any scheme, a server's scheme
// with a character slipped in before its slashes ("postgresql ://",
// "postgresql=//", "postgresql;//", "postgresql.//"), user:password@host
// with its scheme forgotten, or a libpq connection string ("host=h
// password=p"). None of them is a file's path.
bool may_carry_credentials(std::string_view text);

// Whether a text reads as a libpq connection string: name=value words, one
// of them a connection setting (host, hostaddr, port, dbname, user,
// password, service, sslmode).
bool is_connection_string(std::string_view text);

// How a text that may carry credentials is printed: its scheme and ":…"
// when it starts with one ("notary:…" is not a scheme: "…"), else "…".
std::string masked(std::string_view text);

// Whether a connection to the server a URI names leaves the server's
// certificate unchecked although the server is not on this machine: one of
// its hosts (the query's "host" replacing the URI's) is neither a Unix
// socket folder nor a loopback name or address, and its sslmode is not
// verify-full.
bool certificate_unchecked_off_machine(std::string_view uri);

// Why a server's URI is refused before libpq reads it, or nothing. libpq's
// messages about a malformed URI quote the part they could not read, which
// may be part of a password: a user name or password holding an unescaped
// '@' or '/' (or credentials reaching past a '?'), a '%' not followed by two
// hexadecimal digits (or "%00"), a malformed host or port and a query
// parameter that is not name=value are therefore refused here, without
// quoting anything.
std::optional<std::string> refusal(std::string_view uri);

// postgresql://user@host:port/database with only the parts the URI names
// (the query's user, host, port and dbname override the URI's own), each
// percent-encoded where it needs to be; the scheme as given. A refused URI,
// or a location that only looks like one, prints as its scheme and ":…".
std::string printable(std::string_view uri);

// The text with each word that starts, in any case, with "postgresql:" or
// "postgres:" cut after its colon ("postgresql:…"); a word ends at a blank,
// a line end or a quote.
std::string without_uris(std::string_view text);

}  // namespace store::server
