// The fatal exit of the timer layer: a replaceable hook, and the default that
// stands in until framework start-up installs the system's exit.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "hal/timer.h"
#include "utils/log/logger.h"

namespace {

void default_fatal_exit(int code, const char* function_text, bool /*quiet*/) {
  ZLOGF(__LINE__, "EXIT FROM FUNCTION: %s  CODE: %d", function_text, code);
  std::fprintf(stderr, "EXIT FROM FUNCTION: %s  CODE: %d\n", function_text, code);
  std::exit(code);
}

std::atomic<hal_fatal_exit_fn> installed{nullptr};

}  // namespace

hal_fatal_exit_fn hal_set_fatal_exit(hal_fatal_exit_fn fn) {
  hal_fatal_exit_fn previous = installed.exchange(fn, std::memory_order_acq_rel);
  return previous ? previous : default_fatal_exit;
}

void hal_fatal_exit(int code, const char* function_text, bool quiet) {
  hal_fatal_exit_fn fn = installed.load(std::memory_order_acquire);
  (fn ? fn : default_fatal_exit)(code, function_text ? function_text : "", quiet);
}
