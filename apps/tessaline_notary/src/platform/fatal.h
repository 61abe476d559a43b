// Fatal stops: a report on standard error, then abnormal termination at once.
// Used where the run cannot go on and no error value can carry the news: a
// report that cannot be written, a self-check that does not hold.
#pragma once

#include <string_view>

namespace tessaline {

[[noreturn]] void die(std::string_view report);
[[noreturn]] void die_check_failed(const char* condition, const char* file, int line);

// Makes every uncaught exception a fatal stop: "Error: out of memory" for a
// failed allocation, "Error: <what()>" for any other, then the same abnormal
// termination as the other fatal stops, so that no such end can be mistaken
// for an exit status the program gives (0 to 3).
void stop_on_uncaught_exceptions();

}  // namespace tessaline

// Stops the process with "assertion failed: <condition>" and its position.
#define TESSALINE_CHECK(condition)                                          \
  do {                                                                      \
    if (!(condition)) ::tessaline::die_check_failed(#condition, __FILE__, __LINE__); \
  } while (0)
