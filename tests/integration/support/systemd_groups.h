// A cgroup2 tree of the test's own laid out as a systemd host's, made under
// the machine's cgroup2 mount (wherever /proc/self/mounts says it is) and
// removed afterwards:
//     <mount>/zolt-test-<pid>-<n>/system.slice/zolt-wd.service
//     <mount>/zolt-test-<pid>-<n>/user.slice/user-65534.slice/session-1.scope
// A command run in one of its groups sees the tree's top as the root of its
// cgroup namespace: the daemon in system.slice/zolt-wd.service sees itself
// in "/system.slice/zolt-wd.service", and the session's processes in
// "/user.slice/user-65534.slice/session-1.scope", as on such a host.
#pragma once

#include <string>
#include <vector>

namespace zolt_test {

class systemd_groups {
 public:
  static constexpr const char* kDaemon = "system.slice/zolt-wd.service";
  static constexpr const char* kSession = "user.slice/user-65534.slice/session-1.scope";

  // The mount point of the cgroup2 hierarchy, "" when there is none.
  static std::string cgroup2_mount();

  systemd_groups();
  // Removes the tree once the processes in it have ended (the test ends
  // them by pid first).
  ~systemd_groups();
  systemd_groups(const systemd_groups&) = delete;
  systemd_groups& operator=(const systemd_groups&) = delete;

  bool made() const { return made_; }
  // The group `group` (one of the above) as a directory of the mount.
  std::string dir(const std::string& group) const { return top_ + "/" + group; }
  // What comes before a command to run it in `group`, inside a cgroup
  // namespace rooted at the tree's top (the same pid all the way: a shell
  // that moves itself, then execs unshare, which execs the command).
  std::vector<std::string> prefix(const std::string& group) const;

 private:
  std::string top_;
  bool made_ = false;
};

}  // namespace zolt_test
