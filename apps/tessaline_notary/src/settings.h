// The settings read from the environment. The two secret root labels, from
// which the engines' keys are derived: an unset variable means the built-in
// development key, a set but empty one is refused, and their values never
// reach any output. The evidence store's location.
#pragma once

#include <optional>
#include <string>

#include "orsellan/error.h"

namespace tessaline {

struct RootLabels {
  std::string notary;
  std::string tsa;
  bool notary_is_development_default = false;
  bool tsa_is_development_default = false;
};

inline constexpr const char* kNotaryLabelVariable = "TESSALINE_NOTARY_ROOT_LABEL";
inline constexpr const char* kTsaLabelVariable = "TESSALINE_TSA_ROOT_LABEL";

orsellan::Result<RootLabels> load_root_labels();

inline constexpr const char* kStoreVariable = "TESSALINE_NOTARY_STORE";

// Where the evidence store is: the --store option's value when given, else
// TESSALINE_NOTARY_STORE, else none (every run in memory). An empty value is
// refused either way.
orsellan::Result<std::optional<std::string>> store_location(const std::optional<std::string>& option);

}  // namespace tessaline
