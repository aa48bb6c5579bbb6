// What a status view run without root can see of other users' processes.
// With /proc mounted "hidepid" (1 or noaccess, 2 or invisible, 4 or
// ptraceable) another user's process is not listed, or its files cannot be
// opened: the look-up finds none of root's programs and none of the daemon's
// processes, whatever runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "utils/file.h"
#include "utils/unique_fd.h"
#include "wd/status.h"

namespace zolt {

namespace {

// The mounts table escapes blanks and backslashes in paths as octal ("\040").
std::string unescape_mount_path(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Whether this process belongs to group `gid` (its effective group or one of
// its supplementary groups).
bool in_group(long gid) {
  if (gid < 0) return false;
  if (static_cast<long>(getegid()) == gid) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (static_cast<long>(groups[static_cast<size_t>(i)]) == gid) return true;
  return false;
}

}  // namespace

bool process_alive(long pid) {
  if (pid <= 0) return false;
#ifdef SYS_pidfd_open
  // A pidfd needs no permission and no /proc entry; it is readable once the
  // process has ended, reaped or not (a zombie has ended).
  unique_fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (pidfd.get() >= 0) {
    pollfd p{pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  if (errno == ESRCH) return false;
#endif
  // no pidfd here (or `pid` names a thread): a signal 0 that is refused
  // (EPERM) still says the process exists, a zombie too
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

proc_mount proc_mount_of(const std::string& mounts, const char* mount_point) {
  proc_mount found;
  std::istringstream in(mounts);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string source, where, type, options;
    if (!(fields >> source >> where >> type >> options)) continue;
    if (type != "proc" || unescape_mount_path(where) != mount_point) continue;
    // the last one mounted there is the one a path reaches
    found = proc_mount{};
    found.found = true;
    std::istringstream opts(options);
    for (std::string opt; std::getline(opts, opt, ',');) {
      if (opt.rfind("hidepid=", 0) == 0) found.hidepid = opt.substr(8);
      if (opt.rfind("gid=", 0) == 0) {
        char* end = nullptr;
        const long gid = std::strtol(opt.c_str() + 4, &end, 10);
        if (end != opt.c_str() + 4 && *end == 0 && gid >= 0) found.gid = gid;
      }
    }
  }
  return found;
}

bool hidepid_hides(const std::string& value) {
  for (const char* hides : {"1", "2", "4", "noaccess", "invisible", "ptraceable"})
    if (value == hides) return true;
  return false;
}

process_sight this_views_sight() {
  process_sight sight;
  // root sees every process whatever the mount says
  if (geteuid() == 0) return sight;
  std::string mounts;
  const read_result got = read_regular_file("/proc/self/mounts", kWholeFileCap, &mounts);
  if (got == read_result::ok || got == read_result::too_large) {
    const proc_mount m = proc_mount_of(mounts, "/proc");
    if (m.found && hidepid_hides(m.hidepid) && !in_group(m.gid)) {
      sight.hidden = true;
      sight.detail = "/proc is mounted with hidepid=" + m.hidepid;
      return sight;
    }
  }
  // The mount may not say (the table unreadable, an option this reader does
  // not know): process 1 always exists, and a view that cannot open its
  // entry sees no other user's process either, unless it is this user's.
  unique_fd one(::open("/proc/1/stat", O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (one.get() < 0 && (errno == ENOENT || errno == EACCES || errno == EPERM) &&
      process_alive(1)) {
    sight.hidden = true;
    sight.detail = "/proc does not show process 1";
  }
  return sight;
}

bool roots_process_alive(long pid) {
  if (!process_alive(pid)) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld", pid);
  struct stat st {};
  // listed (hidepid=1): it must be root's; not listed (hidepid=2): the
  // kernel's word that it exists is all a view without root can have
  return ::stat(path, &st) != 0 || st.st_uid == 0;
}

}  // namespace zolt
