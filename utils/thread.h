// Detached threads with a small stack: the daemon runs about 35 threads on
// boards with little memory, and none of them needs the default 8 MiB.
#pragma once

#include <cstddef>
#include <functional>

namespace zolt {

// Enough for every keeper: its own frames, a 1024-byte command line, the
// process-table scan's buffers and the logger's formatting (measured with
// the stack-use test; see thread_test).
constexpr size_t kThreadStackSize = 256 * 1024;

// Starts `body` on a new detached thread. 0, or an errno value when the
// thread could not be created (the body is then not run).
int start_thread(std::function<void()> body, size_t stack_size = kThreadStackSize);

}  // namespace zolt
