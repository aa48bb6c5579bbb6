// The debug trace: numbered diagnostic lines straight to standard output,
// printed only while the framework's general debug flag is set.
//
// Library code writes a trace as two calls, a header then the message:
//   u_debug_printf("\n[%s] %s:%04d>\n\t", "zolt-wd", "_init", 120);
//   u_debug_printf("Hardware model %d", model);
// Each call prints "[NNN]: text" (counter 001..1000, then 000 again) with the
// text's trailing white space removed and no line end of its own, so the
// header's "\n\t" never shows and a pair reads
//   [007]: 
//   [zolt-wd] _init:0120>[008]: Hardware model 3
#pragma once

#include <cstdio>

// Formats at most 32511 characters, trims trailing white space, converts text
// that is not valid UTF-8 from ISO-8859-1, prints and flushes. Thread-safe.
void u_debug_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

namespace zolt {

// The general debug flag, one of the framework's debug switches.
void set_debug_general(int value);
int debug_general();

// For tests: where the trace goes (nullptr: standard output again) and a
// fresh counter, so the next line is numbered 001.
void set_debug_trace_output(FILE* out);
void reset_debug_trace_counter();

}  // namespace zolt
