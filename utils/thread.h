// Detached threads with a small stack: the daemon runs about 35 threads on
// boards with little memory, and none of them needs the default 8 MiB.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace zolt {

// A keeper pass (file tests, a scan of /proc, the shell, two records) uses
// about 10 KiB (thread_stack_test measures it); 128 KiB leaves ten times that.
// Only the pages a thread touches cost memory.
constexpr size_t kThreadStackSize = 128 * 1024;

// How long a thread that could not be created waits before the next try.
constexpr int kThreadRetryMs = 5000;

// Starts `body` on a new detached thread. 0, or an errno value when the
// thread could not be created (the body is then not run).
int start_thread(std::function<void()> body, size_t stack_size = kThreadStackSize);

// Starts `body` on a new detached thread, trying again every kThreadRetryMs
// until the thread exists: a creation refused (the process or user limit, no
// memory) is an error record naming `what`, the keeper the thread is for.
// Returns once the thread has been created.
void start_thread_retrying(const char* what, std::function<void()> body,
                           size_t stack_size = kThreadStackSize);

// The seam of thread creation: pthread_create, or what a test installs to
// refuse it (nullptr restores pthread_create).
using thread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void install_thread_create(thread_create_fn create);

}  // namespace zolt
