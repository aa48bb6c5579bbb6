// Loading the TLS library on first use.
#include "utils/net/tls_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace zolt::tls {
namespace {

std::mutex g_loading;
std::atomic<const library*> g_loaded{nullptr};
char g_error[256] = "";

// Every function from the one shared object (its own dependencies, the X.509
// and crypto libraries, come with it); false and the reason when one lacks.
bool resolve(void* handle, library* lib) {
  bool complete = true;
#define ZOLT_TLS_RESOLVE(name)                                                                    \
  if (complete) {                                                                                 \
    lib->name = reinterpret_cast<decltype(lib->name)>(dlsym(handle, "mbedtls_" #name));           \
    if (lib->name == nullptr) {                                                                   \
      std::snprintf(g_error, sizeof g_error, "%s: sem mbedtls_%s", ZOLT_MBEDTLS_SONAME, #name);   \
      complete = false;                                                                           \
    }                                                                                             \
  }
  ZOLT_TLS_FUNCTIONS(ZOLT_TLS_RESOLVE)
#undef ZOLT_TLS_RESOLVE
  return complete;
}

}  // namespace

const library* load_library() {
  if (const library* lib = g_loaded.load(std::memory_order_acquire)) return lib;
  std::lock_guard<std::mutex> held(g_loading);
  if (const library* lib = g_loaded.load(std::memory_order_relaxed)) return lib;
  // the soname the headers were built against: the same interface
  void* handle = dlopen(ZOLT_MBEDTLS_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    std::snprintf(g_error, sizeof g_error, "%s", why != nullptr ? why : ZOLT_MBEDTLS_SONAME);
    return nullptr;
  }
  auto* lib = new library;  // kept for good, like the library
  if (!resolve(handle, lib)) {
    delete lib;
    dlclose(handle);
    return nullptr;
  }
  g_error[0] = '\0';
  g_loaded.store(lib, std::memory_order_release);
  return lib;
}

std::string load_error() {
  std::lock_guard<std::mutex> held(g_loading);
  return g_error;
}

}  // namespace zolt::tls
