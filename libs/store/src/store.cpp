// Opening a store at a location: a server's URI or a file's path, each on its
// backend under the one set of rules.
#include "store/store.h"

#include <algorithm>

#include "pg_backend.h"
#include "server_location.h"
#include "sqlite_backend.h"
#include "store_impl.h"

namespace store {
namespace {

constexpr std::string_view kHoldsControl =
    "holds a control character (a CR left by CRLF line ends?); a store's location never does";

}  // namespace

Transaction::~Transaction() = default;
Store::~Store() = default;

// The order of the tests matters. Server URIs come first, then texts that only resemble a server's
// location, and what passes them all is taken as a file's path. Without the middle tests a
// mistyped server location would be opened as a file of that name. Messages print a suspect
// location through printable or masked, because it may hold a password.
Result<std::unique_ptr<Store>> open(std::string_view location, const OpenOptions& options) {
  // A CR left at the end by a file with CRLF line ends would start a second
  // store beside the first.
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  // The test compares unsigned bytes: where char is signed, the bytes of a UTF-8 letter such as é
  // are negative and would count as below 0x20.
  const bool holds_control = std::any_of(location.begin(), location.end(), control);
  Result<std::unique_ptr<Backend>> backend;
  if (server::is_uri(location)) {
    if (auto refused = server::refusal(location)) {
      return std::unexpected(in_store(server::printable(location), *refused));
    }
    // Comes after refusal, whose more specific reason is reported first.
    if (holds_control) return std::unexpected(in_store(server::printable(location), kHoldsControl));
    backend = pg::open_postgres(location, options);
  } else if (server::looks_like_uri(location)) {
    return std::unexpected(in_store(server::printable(location),
                                    "not a location of a store: a server's starts with postgresql:// or "
                                    "postgres://, and a file's path does not start like a URI"));
  } else if (server::is_connection_string(location)) {
    return std::unexpected(in_store(server::masked(location),
                                    "a connection string is not a location of a store; give the server's as a "
                                    "postgresql:// URI"));
  } else if (server::may_carry_credentials(location)) {
    return std::unexpected(in_store(server::masked(location),
                                    "not a location of a store: a server's starts with postgresql:// or "
                                    "postgres://, and a file's path does not start like a URI"));
  } else if (holds_control) {
    return std::unexpected(in_store(std::string(location), kHoldsControl));
  } else {
    backend = sqlite::open_sqlite(location, options);
  }
  // Both backends meet here, so store_over applies to either kind.
  if (!backend) return std::unexpected(backend.error());
  return store_over(std::move(*backend));
}

bool is_server_location(std::string_view location) { return server::is_uri(location); }

bool certificate_unchecked(std::string_view location) {
  return server::certificate_unchecked_off_machine(location);
}

std::string without_server_locations(std::string_view text) { return server::without_uris(text); }

// Follows the same classes as open; a plain path comes back unchanged.
std::string printable_location(std::string_view location) {
  if (server::is_uri(location) || server::looks_like_uri(location)) return server::printable(location);
  if (server::may_carry_credentials(location)) return server::masked(location);
  return std::string(location);
}

// Works through the text one pair of single quotes at a time and masks only what stands between
// them. In "store 'a' is busy" it copies "store '", examines a, adds the closing quote and keeps "
// is busy" as the rest.
std::string without_quoted_credentials(std::string_view text) {
  std::string out;
  for (;;) {
    const std::size_t open = text.find('\'');
    // Without an opening quote this becomes npos too, so the single test below ends the loop for
    // both a missing and an unclosed quote.
    const std::size_t close = open == std::string_view::npos ? open : text.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view quoted = text.substr(open + 1, close - open - 1);
    out += text.substr(0, open + 1);
    // A server's location as printable_location prints it is kept as it is.
    const bool printed = server::is_uri(quoted) && server::printable(quoted) == quoted;
    out += server::may_carry_credentials(quoted) && !printed ? server::masked(quoted) : std::string(quoted);
    out += '\'';
    // Drops the closing quote as well, or it would be taken for the next opening one.
    text.remove_prefix(close + 1);
  }
  return out + std::string(text);
}

}  // namespace store
