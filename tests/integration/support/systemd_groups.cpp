// The test's own cgroup2 tree laid out as a systemd host's.
#include "support/systemd_groups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sstream>

#include "support/sandbox.h"

namespace zolt_test {

std::string systemd_groups::cgroup2_mount() {
  std::istringstream mounts(read_file("/proc/self/mounts"));
  std::string device, point, type;
  std::string rest;
  while (mounts >> device >> point >> type && std::getline(mounts, rest))
    if (type == "cgroup2") return point;
  return "";
}

systemd_groups::systemd_groups() {
  const std::string mount = cgroup2_mount();
  if (mount.empty()) return;
  // the hierarchy is the host's: sandboxes side by side have the same pids
  std::random_device random;
  top_ = mount + "/zolt-test-" + std::to_string(getpid()) + "-" + std::to_string(random());
  made_ = mkdir(top_.c_str(), 0755) == 0;
  for (const std::string group : {"system.slice", kDaemon, "user.slice", "user.slice/user-65534.slice", kSession})
    made_ = made_ && mkdir(dir(group).c_str(), 0755) == 0;
}

systemd_groups::~systemd_groups() {
  if (top_.empty()) return;
  // the deepest first; a group still holding a process that is ending waits for it
  for (const std::string group : {kSession, "user.slice/user-65534.slice", "user.slice", kDaemon, "system.slice"})
    wait_until([&] { return rmdir(dir(group).c_str()) == 0 || errno == ENOENT; });
  wait_until([&] { return rmdir(top_.c_str()) == 0 || errno == ENOENT; });
}

std::vector<std::string> systemd_groups::prefix(const std::string& group) const {
  return {"/bin/sh", "-c",
          R"(top=$1; group=$2; shift 2; echo $$ > "$top/cgroup.procs" || exit 97; )"
          R"(exec unshare --cgroup /bin/sh -c 'echo $$ > "$0/cgroup.procs" || exit 97; exec "$@"' "$top/$group" "$@")",
          "sh", top_, group};
}

}  // namespace zolt_test
