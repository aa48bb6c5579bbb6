// Trace points: a header naming the module, a function and a number, then the
// message, both through the debug trace (printed only in debug mode).
#pragma once

#include "utils/log/debug_trace.h"

// "\n[zolt-wd] label:0123>\n\t" then the message: the form of the service
// starters, keepers, framework start-up, paths and hardware detection.
#define ZTRACE(label, number, ...)                                  \
  do {                                                              \
    u_debug_printf("\n[%s] %s:%04d>\n\t", "zolt-wd", label, number); \
    u_debug_printf(__VA_ARGS__);                                    \
  } while (0)

// "\n[zolt-wd] label LINE: 0123>\n\t" then the message: the form of the
// socket layer and the open-file registry.
#define ZTRACE_LINE(label, number, ...)                                   \
  do {                                                                    \
    u_debug_printf("\n[%s] %s LINE: %04d>\n\t", "zolt-wd", label, number); \
    u_debug_printf(__VA_ARGS__);                                          \
  } while (0)
