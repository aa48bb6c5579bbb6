// The instance ladder: behind haproxy, a worker runs as one instance per port,
// as many rungs as the machine's memory allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "utils/string.h"

namespace zolt {

constexpr uint64_t kGiB = 1ULL << 30;

struct ladder_rung {
  // the rung starts when physical memory is strictly above this; 0: always
  uint64_t more_than;
  int port;
  const char* args_format;  // formatted with the port, e.g. "-port %d"
};

// The access web server's rungs: ports 9190 to 9193, "-port %d".
extern const ladder_rung kGatrelFcgiRungs[4];

// Physical memory in bytes: the page count times the page size.
uint64_t physical_memory_bytes();

// Takes the rungs in order; for each, reads memory afresh and, when the rung's
// condition holds, hands (path, exe_name, its arguments, no prefix) to
// sSystem::StartLooping and waits `pause_ms`. A rung that does not hold is
// skipped without a pause. Returns the number of instances started.
// `memory` and `start` stand in for the machine and the looping executor in tests.
using ladder_start_fn = std::function<void(const u_string& path, const char* exe_name,
                                           const char* args)>;
void start_looping_instance(const u_string& path, const char* exe_name, const char* args);
int run_instance_ladder(const u_string& path, const char* exe_name, const ladder_rung* rungs,
                        size_t count, int pause_ms,
                        const std::function<uint64_t()>& memory = physical_memory_bytes,
                        const ladder_start_fn& start = start_looping_instance);

}  // namespace zolt
