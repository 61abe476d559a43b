#include "fatal.h"

#include <exception>
#include <new>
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

namespace {

[[noreturn]] void stop_for_uncaught_exception() {
  // Written in pieces: allocating a message may be what cannot be done.
  write_stderr("Error: ");
  try {
    std::rethrow_exception(std::current_exception());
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

}  // namespace tessaline
