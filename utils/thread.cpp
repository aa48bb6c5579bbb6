// Detached threads with a small stack, and their start retried while the
// system refuses to create them.
#include "utils/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/waits.h"

namespace zolt {

namespace {

constexpr const char* kStartThreadFn = "void zolt::start_thread_retrying(const char*)";
constexpr int kRefusedLine = 44;

std::atomic<thread_create_fn> installed_create{nullptr};

void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

void install_thread_create(thread_create_fn create) {
  installed_create.store(create, std::memory_order_release);
}

int start_thread(std::function<void()> body, size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack_size);
  auto* heap_body = new std::function<void()>(std::move(body));
  const thread_create_fn create = installed_create.load(std::memory_order_acquire);
  pthread_t thread;
  int rc = (create ? create : pthread_create)(&thread, &attr, run_body, heap_body);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete heap_body;
  return rc;
}

void start_thread_retrying(const char* what, std::function<void()> body, size_t stack_size) {
  // every keeper thread is watched, under its keeper's name, for as long as
  // it runs
  std::function<void()> kept = [name = std::string(what ? what : "?"), body = std::move(body)] {
    bool full = false;
    waits::thread_scope registered(name.c_str(), false, &full);
    // beyond the slots a thread runs unwatched: said once
    static std::atomic<bool> full_said{false};
    if (full && !full_said.exchange(true)) ZLOGE(__LINE__, "Sem lugar para vigiar %s", name.c_str());
    body();
  };
  for (;;) {
    // the body is copied for each try: a refused try consumes its copy
    const int rc = start_thread(kept, stack_size);
    if (rc == 0) return;
    ZLOG_FN(sev_error, kStartThreadFn, kRefusedLine,
            "Falha ao criar a thread de %s: %s; nova tentativa em %d s", what ? what : "?",
            std::strerror(rc), kThreadRetryMs / 1000);
    u_sleep_ms(kThreadRetryMs);
  }
}

}  // namespace zolt
