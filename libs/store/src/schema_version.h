// The identity and schema version every store carries, whatever holds it:
// SQLite in its header (application_id, user_version), a server in its
// version row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace store {

inline constexpr std::int32_t kApplicationId = 0x54534e54;  // "TSNT"
inline constexpr std::int64_t kSchemaVersion = 3;

// Step n of a backend's schema brings version n-1 to version n.
struct SchemaStep {
  std::int64_t version;
  const char* sql;
};

// Whether a backend's steps, in order, go from nothing to kSchemaVersion one
// version at a time.
template <std::size_t N>
constexpr bool reach_this_version(const SchemaStep (&steps)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (steps[i].version != static_cast<std::int64_t>(i) + 1) return false;
  }
  return N == kSchemaVersion;
}

// Why a store of this version cannot be used, or nothing: made by a newer
// version of this program, or below the lowest version a store of this kind
// can carry.
inline std::optional<std::string> version_refusal(std::int64_t version, std::int64_t lowest) {
  if (version > kSchemaVersion) {
    return "made by a newer version of this program (store version " + std::to_string(version) +
           "; this version knows up to " + std::to_string(kSchemaVersion) + ")";
  }
  if (version < lowest) return "unknown store version " + std::to_string(version);
  return std::nullopt;
}

}  // namespace store
