// The instance ladder.
#include "wd/ladder.h"

#include <unistd.h>

#include <cstdio>

#include "utils/clock.h"
#include "utils/system.h"

namespace zolt {

// Rung 0 (port 9190) always starts; the others need physical memory strictly above 1, 4 and 8 GiB,
// so a machine of exactly 4 GiB starts ports 9190 and 9191 only.
const ladder_rung kGatrelFcgiRungs[4] = {{0, 9190, "-port %d"},
                                         {1 * kGiB, 9191, "-port %d"},
                                         {4 * kGiB, 9192, "-port %d"},
                                         {8 * kGiB, 9193, "-port %d"}};

uint64_t physical_memory_bytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  // A sysconf failure (-1) or a zero count gives 0, so every rung with a memory condition fails.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

void start_looping_instance(const u_string& path, const char* exe_name, const char* args) {
  ZOLT::sSystem::StartLooping(path, exe_name, args, "");
}

int run_instance_ladder(const u_string& path, const char* exe_name, const ladder_rung* rungs,
                        size_t count, int pause_ms, const std::function<uint64_t()>& memory,
                        const ladder_start_fn& start) {
  int started = 0;
  for (size_t i = 0; i < count; ++i) {
    // Memory is read afresh for each rung; a rung of 0 skips the read altogether.
    if (rungs[i].more_than != 0 && !(memory() > rungs[i].more_than)) continue;
    char args[64];
    std::snprintf(args, sizeof args, rungs[i].args_format, rungs[i].port);
    start(path, exe_name, args);
    ++started;
    u_sleep_ms(pause_ms);
  }
  return started;
}

}  // namespace zolt
