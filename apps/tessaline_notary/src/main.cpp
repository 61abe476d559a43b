/*
 * Prepares the process, then runs the command line with the system clock as time source.
 */
#include "cli/cli.h"
#include "platform/fatal.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  tessaline::stop_on_uncaught_exceptions();
  tessaline::prepare_process();
  const orsellan::SystemClock clock;
  return tessaline::run_cli(tessaline::process_arguments(argc, argv), clock);
}
