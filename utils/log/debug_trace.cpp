// u_debug_printf and its state: the mutex, the line counter, the flag.
#include "utils/log/debug_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "utils/string.h"

namespace zolt {
namespace {

constexpr size_t kTraceBufferSize = 32512;  // text cut at 32511 characters

std::atomic<int> g_debug_general{0};
std::mutex g_trace_mutex;
int g_trace_counter = 0;    // 0..1000; guarded by g_trace_mutex
FILE* g_trace_out = nullptr;  // nullptr: stdout; guarded by g_trace_mutex

bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct free_deleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

void set_debug_general(int value) { g_debug_general.store(value, std::memory_order_relaxed); }
int debug_general() { return g_debug_general.load(std::memory_order_relaxed); }

void set_debug_trace_output(FILE* out) {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  g_trace_out = out;
}

void reset_debug_trace_counter() {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  g_trace_counter = 0;
}

}  // namespace zolt

void u_debug_printf(const char* fmt, ...) {
  using namespace zolt;
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  if (debug_general() == 0) return;

  // A fresh zero-filled buffer per call: a trace is rare and may be long.
  std::unique_ptr<char, free_deleter> buf(static_cast<char*>(std::calloc(kTraceBufferSize, 1)));
  if (!buf) return;
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf.get(), kTraceBufferSize, fmt, args);
  va_end(args);

  size_t len = std::strlen(buf.get());
  while (len > 0 && is_trailing_space(buf.get()[len - 1])) --len;
  buf.get()[len] = '\0';

  if (++g_trace_counter > 1000) g_trace_counter = 0;

  const char* text = buf.get();
  std::string converted;
  if (!u_utf8_valid(text, len)) {
    converted = u_latin1_to_utf8(text, len);
    text = converted.c_str();
  }
  FILE* out = g_trace_out != nullptr ? g_trace_out : stdout;
  std::fprintf(out, "[%03d]: %s", g_trace_counter, text);
  std::fflush(out);
}
