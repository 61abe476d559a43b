#include "platform/fatal.h"

#include <exception>
#include <new>
#include <string>

#include "platform/platform.h"

namespace tessaline {

void die(std::string_view report) {
  write_stderr(report);
  terminate_abnormally();
}

void die_check_failed(const char* condition, const char* file, int line) {
  die("assertion failed: " + std::string(condition) + " (at " + file + ":" + std::to_string(line) + ")\n");
}

namespace {

[[noreturn]] void stop_for_uncaught_exception() {
  // Written in pieces: allocating a message may be what cannot be done.
  write_stderr("Error: ");
  try {
    if (const std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
    // The program starts no thread and has no noexcept function that throws:
    // it comes here without an exception only when the runtime could not
    // allocate the one it was throwing.
    write_stderr("out of memory");
  } catch (const std::bad_alloc&) {
    write_stderr("out of memory");
  } catch (const std::exception& e) {
    write_stderr(e.what());
  } catch (...) {
    write_stderr("unknown internal error");
  }
  write_stderr("\n");
  terminate_abnormally();
}

}  // namespace

void stop_on_uncaught_exceptions() { std::set_terminate(stop_for_uncaught_exception); }

namespace {

// Installed before any other static object of the program is made, so that
// running out of memory while they are made ends the same way.
struct StopEarly {
  StopEarly() { stop_on_uncaught_exceptions(); }
} const stop_early __attribute__((init_priority(101)));

}  // namespace

}  // namespace tessaline
