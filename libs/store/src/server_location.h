// PostgreSQL connection URIs as locations: recognising them, and the parts
// that may be printed. Parsing follows libpq's reading of a URI
// (postgresql://[user[:password]@][host][:port][,...][/database][?name=value&...])
// closely enough to find every part; libpq itself decides whether the URI is
// valid.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace store::server {

bool is_uri(std::string_view location);

// postgresql://user@host:port/database with only the parts the URI names
// (the query's user, host, port and dbname override the URI's own), each
// percent-encoded where it needs to be; the scheme as given.
std::string printable(std::string_view uri);

// Every form the URI's passwords take in it and may take in libpq's messages
// (as written and percent-decoded); none when it has no password.
std::vector<std::string> passwords(std::string_view uri);

// The text with every occurrence of each secret replaced by "***".
std::string without(std::string text, const std::vector<std::string>& secrets);

}  // namespace store::server
