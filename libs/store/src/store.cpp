#include "store/store.h"

#include "pg_store.h"
#include "server_location.h"
#include "sqlite_store.h"

namespace store {

Transaction::~Transaction() = default;
Store::~Store() = default;

Result<std::unique_ptr<Store>> open(std::string_view location, const OpenOptions& options) {
  if (server::is_uri(location)) return pg::open_postgres(location, options);
  return sqlite::open_sqlite(location, options);
}

bool is_server_location(std::string_view location) { return server::is_uri(location); }

std::string printable_location(std::string_view location) {
  return server::is_uri(location) ? server::printable(location) : std::string(location);
}

}  // namespace store
