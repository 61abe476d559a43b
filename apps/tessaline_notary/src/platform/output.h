// Standard output for reports. A report that cannot be written ends the run at
// once ("failed printing to stdout: ..."), since a half-printed report must
// not pass for a finished one.
#pragma once

#include <string_view>

namespace tessaline {

void print(std::string_view text);

}  // namespace tessaline
