// The daemon's own control group, read once.
#include "utils/proc/provenance.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "utils/log/logger.h"
#include "utils/proc/table.h"
#include "utils/unique_fd.h"

namespace zolt::proc {
namespace {

struct own_group {
  std::string path;  // the "0::" line's path, empty when there is none
  cgroup_trust trust;
  bool usable = false;
};

// Reads /proc/self/cgroup with a single read of up to 4096 bytes; a failed open, a failed read or
// no "0::" line leaves the path empty, and own_cgroup_usable then judges that empty path.
own_group read_own_group() {
  own_group g;
  char buf[4096];
  unique_fd fd(open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const ssize_t n = fd.get() < 0 ? -1 : read(fd.get(), buf, sizeof buf);
  const char* path = nullptr;
  size_t len = 0;
  if (n > 0 && parse_cgroup2(buf, static_cast<size_t>(n), &path, &len)) g.path.assign(path, len);
  g.usable = own_cgroup_usable(g.path.data(), g.path.size());
  g.trust.own = g.path.c_str();
  g.trust.own_len = g.path.size();
  return g;
}

// Built on the first call (a function-local static is initialised once, even with threads racing)
// and never freed, so keeper threads still running after main returns can read it.
const own_group& the_group() {
  static const own_group* const g = new own_group(read_own_group());  // threads outlive main
  return *g;
}

}  // namespace

// Null here means look-ups trust no group.
const cgroup_trust* own_trust() {
  const own_group& g = the_group();
  return g.usable ? &g.trust : nullptr;
}

void record_trust_at_start() {
  const own_group& g = the_group();
  if (g.usable) return;
  // Only when no group is trusted; an empty path is printed as "-".
  ZLOGW(__LINE__,
        "Sem grupo de controle proprio (cgroup \"%s\"): processo de outro usuario conta como "
        "programa quando roda o proprio arquivo do programa",
        g.path.empty() ? "-" : g.path.c_str());
}

}  // namespace zolt::proc
