#include "server_location.h"

#include <optional>

namespace store::server {
namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

struct Parts {
  std::string_view scheme;
  std::optional<std::string_view> user, password;  // as written
  std::string_view hosts;                           // as written: host[:port][,...]
  std::optional<std::string_view> database;         // as written
  std::string_view query;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded; a malformed escape is kept as written.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += {'%', kHex[u >> 4], kHex[u & 15]};
    }
  }
  return out;
}

std::string_view until_any(std::string_view text, std::string_view stops) {
  return text.substr(0, std::min(text.find_first_of(stops), text.size()));
}

Parts parse(std::string_view uri) {
  Parts parts;
  for (std::string_view scheme : kSchemes) {
    if (uri.starts_with(scheme)) parts.scheme = scheme;
  }
  std::string_view rest = uri.substr(parts.scheme.size());
  // As libpq reads it: credentials end at the first '@' before any '/'. A
  // password holding an unescaped '/' hides its '@' from libpq, which then
  // fails; the last '@' before the query is taken instead, so that no part of
  // such a password is ever printed as a host or a database.
  std::string_view head = until_any(rest, "@/");
  if (head.size() == rest.size() || rest[head.size()] != '@') {
    const std::size_t at = until_any(rest, "?").rfind('@');
    if (at != std::string_view::npos) head = rest.substr(0, at);
  }
  if (head.size() < rest.size() && rest[head.size()] == '@') {
    const std::size_t colon = head.find(':');
    parts.user = head.substr(0, colon);
    if (colon != std::string_view::npos) parts.password = head.substr(colon + 1);
    rest.remove_prefix(head.size() + 1);
  }
  parts.hosts = until_any(rest, "/?");
  rest.remove_prefix(parts.hosts.size());
  if (rest.starts_with('/')) {
    parts.database = until_any(rest.substr(1), "?");
    rest.remove_prefix(1 + parts.database->size());
  }
  if (rest.starts_with('?')) parts.query = rest.substr(1);
  return parts;
}

// Calls visit(name, value) for each name=value of a query, both as written.
template <class Visit>
void each_parameter(std::string_view query, Visit visit) {
  while (!query.empty()) {
    const std::string_view pair = until_any(query, "&");
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos) visit(pair.substr(0, equals), pair.substr(equals + 1));
    query.remove_prefix(std::min(pair.size() + 1, query.size()));
  }
}

}  // namespace

bool is_uri(std::string_view location) {
  for (std::string_view scheme : kSchemes) {
    if (location.starts_with(scheme)) return true;
  }
  return false;
}

std::string printable(std::string_view uri) {
  const Parts parts = parse(uri);
  std::optional<std::string> user, database, host, port;
  if (parts.user && !parts.user->empty()) user = decoded(*parts.user);
  if (parts.database && !parts.database->empty()) database = decoded(*parts.database);
  each_parameter(parts.query, [&](std::string_view name, std::string_view value) {
    const std::string text = decoded(value);
    if (name == "user") user = text;
    if (name == "dbname") database = text;
    if (name == "host") host = text;
    if (name == "port") port = text;
  });
  std::string out(parts.scheme);
  if (user) out += encoded(*user) + "@";
  if (host || port) {
    // The query's host and port replace every host of the URI.
    if (host) out += encoded(*host);
    if (port) out += ":" + encoded(*port);
  } else {
    out += parts.hosts;
  }
  if (database) out += "/" + encoded(*database);
  return out;
}

std::vector<std::string> passwords(std::string_view uri) {
  const Parts parts = parse(uri);
  std::vector<std::string> found;
  const auto add = [&](std::string_view written) {
    if (written.empty()) return;
    found.emplace_back(written);
    found.push_back(decoded(written));
  };
  if (parts.password) add(*parts.password);
  each_parameter(parts.query, [&](std::string_view name, std::string_view value) {
    if (name == "password") add(value);
  });
  return found;
}

std::string without(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace store::server
