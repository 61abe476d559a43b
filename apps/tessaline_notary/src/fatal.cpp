#include "fatal.h"

#include <string>

#include "platform.h"

namespace tessaline {

void die(std::string_view report) {
  write_stderr(report);
  terminate_abnormally();
}

void die_check_failed(const char* condition, const char* file, int line) {
  die("assertion failed: " + std::string(condition) + " (at " + file + ":" + std::to_string(line) + ")\n");
}

}  // namespace tessaline
