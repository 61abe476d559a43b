#include "server_location.h"

#include <algorithm>
#include <optional>
#include <utility>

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

// The bytes of a host list as written, with every byte outside printable
// ASCII percent-encoded: a message stays valid UTF-8 and on one line.
std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u > ' ' && u < 0x7f) {
      out.push_back(c);
    } else {
      out += {'%', kHex[u >> 4], kHex[u & 15]};
    }
  }
  return out;
}

std::string_view scheme_of(std::string_view uri) {
  for (std::string_view scheme : kSchemes) {
    if (uri.starts_with(scheme)) return scheme;
  }
  return {};
}

// Where libpq ends the credentials: at the first '@' before any '/'.
std::optional<std::size_t> credentials_end(std::string_view rest) {
  const std::size_t end = until_any(rest, "@/").size();
  if (end < rest.size() && rest[end] == '@') return end;
  return std::nullopt;
}

Parts parse(std::string_view uri) {
  Parts parts;
  parts.scheme = scheme_of(uri);
  std::string_view rest = uri.substr(parts.scheme.size());
  if (const auto end = credentials_end(rest)) {
    const std::string_view head = rest.substr(0, *end);
    const std::size_t colon = head.find(':');
    parts.user = head.substr(0, colon);
    if (colon != std::string_view::npos) parts.password = head.substr(colon + 1);
    rest.remove_prefix(*end + 1);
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

// Calls visit(pair) for each non-empty name=value pair of a query, as written.
template <class Visit>
void each_pair(std::string_view query, Visit visit) {
  while (!query.empty()) {
    const std::string_view pair = until_any(query, "&");
    if (!pair.empty()) visit(pair);
    query.remove_prefix(std::min(pair.size() + 1, query.size()));
  }
}

// Calls visit(name, value) for each name=value of a query: the name
// percent-decoded (libpq decodes it too), the value as written.
template <class Visit>
void each_parameter(std::string_view query, Visit visit) {
  each_pair(query, [&](std::string_view pair) {
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos) visit(decoded(pair.substr(0, equals)), pair.substr(equals + 1));
  });
}

bool well_escaped(std::string_view text) {
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    if (at + 2 >= text.size() || hex_value(text[at + 1]) < 0 || hex_value(text[at + 2]) < 0) return false;
    if (text[at + 1] == '0' && text[at + 2] == '0') return false;
  }
  return true;
}

bool is_port(std::string_view port) {
  return port.find_first_not_of("0123456789") == std::string_view::npos;
}

// An entry of a host list, host[:port] or [address][:port]: its host and
// its port (empty when it names none).
std::pair<std::string_view, std::string_view> split_entry(std::string_view entry) {
  std::size_t host_size = until_any(entry, ":").size();
  if (entry.starts_with('[')) host_size = std::min(entry.find(']'), entry.size() - 1) + 1;
  const std::string_view after = entry.substr(host_size);
  return {entry.substr(0, host_size), after.starts_with(':') ? after.substr(1) : std::string_view()};
}

// An entry libpq reads as written: a bracketed address closed, not empty and
// followed by nothing or a port; a port of digits only.
bool well_formed(std::string_view entry) {
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view after = entry.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
  } else if (entry.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  return is_port(split_entry(entry).second);
}

bool hosts_well_formed(std::string_view hosts) {
  while (true) {
    const std::string_view entry = until_any(hosts, ",");
    if (!well_formed(entry)) return false;
    if (entry.size() == hosts.size()) return true;
    hosts.remove_prefix(entry.size() + 1);
  }
}

// What a mistyped or quoted location may start with before its scheme.
constexpr std::string_view kLeadingJunk = " \t\r\n\"'<";

std::string_view without_leading_junk(std::string_view location) {
  location.remove_prefix(std::min(location.find_first_not_of(kLeadingJunk), location.size()));
  return location;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_uri(std::string_view location) { return !scheme_of(location).empty(); }

bool looks_like_uri(std::string_view location) {
  location = without_leading_junk(location);
  // A server's scheme in any case, its colon or its slashes missing.
  for (std::string_view scheme : {"postgresql", "postgres"}) {
    if (!starts_with_ignoring_case(location, scheme)) continue;
    const std::string_view after = location.substr(scheme.size());
    if (after.starts_with(':') || after.starts_with("//")) return true;
  }
  const std::size_t colon = location.find(':');
  if (colon == std::string_view::npos || colon < 2 || location.substr(colon + 1, 1) != "/") return false;
  const bool letter_first = (location.front() >= 'a' && location.front() <= 'z') ||
                            (location.front() >= 'A' && location.front() <= 'Z');
  return letter_first && std::all_of(location.begin(), location.begin() + colon, is_scheme_char);
}

std::optional<std::string> refusal(std::string_view uri) {
  const std::string_view rest = uri.substr(scheme_of(uri).size());
  if (!well_escaped(rest)) {
    return "a '%' in the location is not followed by two hexadecimal digits (or is %00)";
  }
  const auto end = credentials_end(rest);
  const std::string_view after = end ? rest.substr(*end + 1) : rest;
  // libpq takes credentials up to the first '@' even across a '?', so an '@'
  // in a query's password would split it into a user name and a host.
  if ((end && rest.substr(0, *end).find('?') != std::string_view::npos) ||
      until_any(after, "?").find('@') != std::string_view::npos) {
    return "the location's user name or password holds an '@' or '/' that is not percent-encoded "
           "(write them as %40 and %2F)";
  }
  if (!hosts_well_formed(until_any(after, "/?"))) {
    return "a host or port in the location is malformed (an address in [ ] not closed or empty, or a port that "
           "is not a number)";
  }
  const Parts parts = parse(uri);
  bool pairs_ok = true;
  each_pair(parts.query, [&](std::string_view pair) {
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || pair.find('=', equals + 1) != std::string_view::npos) pairs_ok = false;
  });
  if (!pairs_ok) {
    return "a parameter after the location's '?' is not name=value (write an '=' or '&' of a value as %3D or %26)";
  }
  return std::nullopt;
}

std::string printable(std::string_view uri) {
  if (!is_uri(uri) || refusal(uri)) {
    const std::string_view rest = without_leading_junk(uri);
    const auto scheme_end = std::find_if_not(rest.begin(), rest.end(), is_scheme_char);
    return std::string(rest.begin(), scheme_end) + ":…";
  }
  const Parts parts = parse(uri);
  std::optional<std::string> user, database, host, port;
  if (parts.user && !parts.user->empty()) user = decoded(*parts.user);
  if (parts.database && !parts.database->empty()) database = decoded(*parts.database);
  each_parameter(parts.query, [&](const std::string& name, std::string_view value) {
    const std::string text = decoded(value);
    if (name == "user") user = text;
    if (name == "dbname") database = text;
    if (name == "host") host = text;
    if (name == "port") port = text;
  });
  std::string out(parts.scheme);
  if (user) out += encoded(*user) + "@";
  if (host || port) {
    // The query's host and port replace the URI's own (its first, when it
    // names several).
    const auto [first_host, first_port] = split_entry(until_any(parts.hosts, ","));
    out += host ? encoded(*host) : escaped(first_host);
    if (port || !first_port.empty()) out += ":" + (port ? encoded(*port) : escaped(first_port));
  } else {
    out += escaped(parts.hosts);
  }
  if (database) out += "/" + encoded(*database);
  return out;
}

std::string without_uris(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t scheme = std::string_view::npos, cut = 0;
    for (std::size_t at = 0; at < text.size() && scheme == std::string_view::npos; ++at) {
      for (std::string_view name : {"postgresql:", "postgres:"}) {
        if (starts_with_ignoring_case(text.substr(at), name)) {
          scheme = at;
          cut = at + name.size();
          break;
        }
      }
    }
    if (scheme == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, cut);
    out += "…";
    text.remove_prefix(std::min(text.find_first_of(" \t\r\n'\"", cut), text.size()));
  }
  return out;
}

namespace {

// A run of scheme characters at the start of the text, without a final '.'
// ("postgresql.//" is the server's scheme mistyped).
std::string_view leading_scheme(std::string_view text) {
  const auto end = std::find_if_not(text.begin(), text.end(), is_scheme_char);
  std::string_view scheme(text.data(), static_cast<std::size_t>(end - text.begin()));
  while (scheme.ends_with('.')) scheme.remove_suffix(1);
  return scheme;
}

bool is_server_scheme(std::string_view word) {
  return word.size() >= 8 && starts_with_ignoring_case(word, "postgres") &&
         (word.size() == 8 || (word.size() == 10 && starts_with_ignoring_case(word, "postgresql")));
}

// What may stand between a scheme and its slashes when one was mistyped.
constexpr std::string_view kSlip = " \t=;.,:";

// A scheme, then a slipped character or more, then a slash.
bool has_slipped_scheme(std::string_view text) {
  const std::string_view scheme = leading_scheme(text);
  if (scheme.size() < 2) return false;
  const std::string_view after = text.substr(scheme.size());
  const std::size_t slash = std::min(after.find_first_not_of(kSlip), after.size());
  return slash > 0 && after.substr(slash).starts_with('/');
}

// user:password@host: a ':' before an '@', with no path separator before it.
bool has_bare_credentials(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, at);
  return head.find(':') != std::string_view::npos && head.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

bool is_connection_string(std::string_view text) {
  static constexpr std::string_view kSettings[] = {"host=", "hostaddr=", "port=", "dbname=", "user=",
                                                   "password=", "service=", "sslmode="};
  text = without_leading_junk(text);
  while (!text.empty()) {
    for (std::string_view setting : kSettings) {
      if (starts_with_ignoring_case(text, setting)) return true;
    }
    text.remove_prefix(std::min(text.find_first_of(" \t"), text.size()));
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
  }
  return false;
}

bool may_carry_credentials(std::string_view text) {
  const std::string_view rest = without_leading_junk(text);
  return is_uri(rest) || looks_like_uri(rest) || has_slipped_scheme(rest) || has_bare_credentials(rest) ||
         is_connection_string(rest);
}

std::string masked(std::string_view text) {
  const std::string_view rest = without_leading_junk(text);
  const std::string_view scheme = leading_scheme(rest);
  if (!is_connection_string(rest) && (is_server_scheme(scheme) || looks_like_uri(rest) || has_slipped_scheme(rest))) {
    return std::string(scheme) + ":…";
  }
  return "…";
}

namespace {

// A host libpq reaches without leaving this machine: none (the default
// socket), a socket folder, or a loopback name or address.
bool on_this_machine(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host.empty() || host.starts_with('/') || host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

bool certificate_unchecked_off_machine(std::string_view uri) {
  if (!is_uri(uri)) return false;
  const Parts parts = parse(uri);
  std::optional<std::string> hosts, sslmode;
  each_parameter(parts.query, [&](const std::string& name, std::string_view value) {
    if (name == "host") hosts = decoded(value);
    if (name == "sslmode") sslmode = decoded(value);
  });
  if (sslmode == "verify-full") return false;
  std::string_view list = hosts ? std::string_view(*hosts) : parts.hosts;
  const std::string written = hosts ? std::string() : decoded(list);
  if (!hosts) list = written;
  for (;;) {
    const std::string_view entry = until_any(list, ",");
    if (!on_this_machine(hosts ? entry : split_entry(entry).first)) return true;
    if (entry.size() == list.size()) return false;
    list.remove_prefix(entry.size() + 1);
  }
}

}  // namespace store::server
