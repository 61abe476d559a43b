// Opening a store at a location: a server's URI or a file's path, each on its
// backend under the one set of rules.
#include "store/store.h"

#include "pg_backend.h"
#include "server_location.h"
#include "sqlite_backend.h"
#include "store_impl.h"

namespace store {

Transaction::~Transaction() = default;
Store::~Store() = default;

Result<std::unique_ptr<Store>> open(std::string_view location, const OpenOptions& options) {
  Result<std::unique_ptr<Backend>> backend;
  if (server::is_uri(location)) {
    if (auto refused = server::refusal(location)) {
      return std::unexpected(in_store(server::printable(location), *refused));
    }
    backend = pg::open_postgres(location, options);
  } else if (server::looks_like_uri(location)) {
    return std::unexpected(in_store(server::printable(location),
                                    "not a location of a store: a server's starts with postgresql:// or "
                                    "postgres://, and a file's path does not start like a URI"));
  } else {
    backend = sqlite::open_sqlite(location, options);
  }
  if (!backend) return std::unexpected(backend.error());
  return store_over(std::move(*backend));
}

bool is_server_location(std::string_view location) { return server::is_uri(location); }

std::string without_server_locations(std::string_view text) { return server::without_uris(text); }

std::string printable_location(std::string_view location) {
  if (server::is_uri(location) || server::looks_like_uri(location)) return server::printable(location);
  return std::string(location);
}

}  // namespace store
