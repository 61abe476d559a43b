// The identity and schema version every store carries, whatever holds it:
// SQLite in its header (application_id, user_version), a server in its
// version row.
#pragma once

#include <cstdint>

namespace store {

inline constexpr std::int32_t kApplicationId = 0x54534e54;  // "TSNT"
inline constexpr std::int64_t kSchemaVersion = 1;

}  // namespace store
