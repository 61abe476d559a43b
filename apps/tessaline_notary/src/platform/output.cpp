/*
 * Prints report text through write_stdout and stops the process when the write fails.
 */
#include "platform/output.h"

#include <string>

#include "platform/fatal.h"
#include "platform/platform.h"

namespace tessaline {

void print(std::string_view text) {
  if (auto error = write_stdout(text)) die("failed printing to stdout: " + *error + "\n");
}

}  // namespace tessaline
