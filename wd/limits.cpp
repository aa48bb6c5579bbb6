// The hard resource limits.
#include "wd/limits.h"

#include <sys/resource.h>

namespace zolt {

namespace {
void set_hard_limit(int resource, rlim_t hard) {
  rlimit pair{};
  if (getrlimit(resource, &pair) != 0) return;
  // Only the hard limit changes; if the soft limit read is above the new hard one, setrlimit
  // refuses the pair with EINVAL.
  pair.rlim_max = hard;
  setrlimit(resource, &pair);
}
}  // namespace

void apply_resource_limits() {
  set_hard_limit(RLIMIT_NOFILE, RLIM_INFINITY);
  set_hard_limit(RLIMIT_AS, RLIM_INFINITY);
  set_hard_limit(RLIMIT_STACK, 0x4000);
}

}  // namespace zolt
