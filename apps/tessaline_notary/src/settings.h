// The two secret settings from which the engines' keys are derived. They come
// from the environment; an unset variable means the built-in development key,
// a set but empty one is refused. Their values never reach any output.
#pragma once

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

}  // namespace tessaline
