// Detached threads with a small stack.
#include "utils/thread.h"

#include <pthread.h>

#include <memory>

namespace zolt {

namespace {
void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
}  // namespace

int start_thread(std::function<void()> body, size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack_size);
  auto* heap_body = new std::function<void()>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_body, heap_body);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete heap_body;
  return rc;
}

}  // namespace zolt
