#include "store/store.h"

#include "sqlite_store.h"

namespace store {

Transaction::~Transaction() = default;
Store::~Store() = default;

Result<std::unique_ptr<Store>> open(std::string_view location, const OpenOptions& options) {
  return sqlite::open_sqlite(location, options);
}

}  // namespace store
