#include "cli.h"
#include "platform.h"

int main(int argc, char** argv) {
  tessaline::prepare_process();
  const orsellan::SystemClock clock;
  return tessaline::run_cli(tessaline::process_arguments(argc, argv), clock);
}
