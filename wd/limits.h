// The hard resource limits the daemon sets for itself and its services.
#pragma once

namespace zolt {

// Open files and address space: hard limit unlimited; stack: hard limit
// 16384. Soft limits are kept as read; a pair the kernel refuses stays as it
// was, and nothing is reported.
void apply_resource_limits();

}  // namespace zolt
