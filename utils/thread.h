// Detached threads with a small stack: the daemon runs about 35 threads on
// boards with little memory, and none of them needs the default 8 MiB.
#pragma once

#include <cstddef>
#include <functional>

namespace zolt {

// A keeper pass (file tests, a scan of /proc, the shell, two records) uses
// about 10 KiB (thread_stack_test measures it); 128 KiB leaves ten times that.
// Only the pages a thread touches cost memory.
constexpr size_t kThreadStackSize = 128 * 1024;

// Starts `body` on a new detached thread. 0, or an errno value when the
// thread could not be created (the body is then not run).
int start_thread(std::function<void()> body, size_t stack_size = kThreadStackSize);

}  // namespace zolt
