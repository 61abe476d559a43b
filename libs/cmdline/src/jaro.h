// Jaro similarity of two names, for "tip:" suggestions. Private to cmdline.
#pragma once

#include <string_view>

namespace cmdline {

// In [0, 1]: 1 for equal texts (two empty ones included), 0 when either is
// empty or they share no byte within reach. Compares bytes, not characters.
double jaro(std::string_view a, std::string_view b);

}  // namespace cmdline
