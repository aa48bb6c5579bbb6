// Who listens on the messaging server's port: the kernel's listeners, then
// the descriptors and parents of the processes that could be trusted.
#include "wd/wpp_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "utils/file.h"
#include "utils/proc/provenance.h"
#include "utils/proc/table.h"
#include "utils/unique_dir.h"

namespace zolt {

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t kMaxProcesses = 65536;
constexpr size_t kMaxDescriptorsEach = 65536;
constexpr int kMaxGenerations = 64;
// The clock is read once every so many descriptors.
constexpr size_t kDescriptorsPerClockRead = 256;

bool decimal_number(std::string_view text, unsigned long long* out) {
  if (text.empty() || text.size() > 19) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *out = v;
  return true;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size() && fields.size() < 12) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// Whether the holders of a socket may be among the process's descriptors
// worth reading: the look-ups' rule of who could be trusted (root's, or of a
// trusted group); where no group is trusted, what descends from the server
// the daemon started. Any other process's descriptors are never listed.
bool could_be_trusted(const char* proc_root, int proc_fd, long pid, long server_pid,
                      const proc::cgroup_trust* trust) {
  char comm[proc::kReadSize], scratch[proc::kReadSize];
  proc::process_entry entry(proc_root, proc_fd, pid, comm, comm, scratch);
  unsigned real = 0, effective = 0;
  if (entry.uids(&real, &effective) && real == 0 && effective == 0) return true;
  if (trust != nullptr) return entry.cgroup_trusted_by(trust);
  return descends_from(proc_root, pid, server_pid);
}

// Whether one of the process's descriptors (its fd folder open as `fds`) is
// the socket `want`; `over_budget` when `deadline` came first.
bool holds_socket(DIR* fds, const std::string& want, steady::time_point deadline,
                  holder_search& s) {
  char target[64];
  size_t seen = 0;
  while (dirent* d = ::readdir(fds)) {
    if (++seen > kMaxDescriptorsEach) return false;
    if (seen % kDescriptorsPerClockRead == 0 && steady::now() >= deadline) {
      s.over_budget = true;
      return false;
    }
    if (d->d_name[0] == '.') continue;
    ++s.descriptors;
    const ssize_t n = ::readlinkat(::dirfd(fds), d->d_name, target, sizeof target - 1);
    if (n > 0 && want.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0)
      return true;
  }
  return false;
}

}  // namespace

long parent_in_stat(std::string_view stat) {
  const size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return -1;
  const std::vector<std::string_view> f = fields_of(stat.substr(paren + 1));
  unsigned long long ppid = 0;
  if (f.size() < 2 || !decimal_number(f[1], &ppid)) return -1;
  return static_cast<long>(ppid);
}

holder_search socket_holders(const char* proc_root, unsigned long inode, long server_pid,
                             const proc::cgroup_trust* trust, steady::time_point deadline,
                             size_t max) {
  holder_search s;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  unique_dir proc(::opendir(proc_root));
  if (!proc) return s;
  const int proc_fd = ::dirfd(proc.get());
  size_t entries = 0;
  while (dirent* e = ::readdir(proc.get())) {
    if (steady::now() >= deadline) {
      s.over_budget = true;
      break;
    }
    if (++entries > kMaxProcesses || s.pids.size() >= max) break;
    long pid = 0;
    if (!proc::parse_pid(e->d_name, &pid) ||
        !could_be_trusted(proc_root, proc_fd, pid, server_pid, trust))
      continue;
    const std::string fd_dir = std::string(e->d_name) + "/fd";
    const int fd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    unique_dir fds(::fdopendir(fd));
    if (!fds) {
      ::close(fd);
      continue;
    }
    ++s.processes;
    if (holds_socket(fds.get(), want, deadline, s)) s.pids.push_back(pid);
    if (s.over_budget) break;
  }
  return s;
}

bool descends_from(const char* proc_root, long pid, long ancestor) {
  if (ancestor <= 0) return false;
  for (int generation = 0; generation < kMaxGenerations && pid > 0; ++generation) {
    if (pid == ancestor) return true;
    std::string stat;
    const std::string path = std::string(proc_root) + "/" + std::to_string(pid) + "/stat";
    if (read_regular_file(path.c_str(), 4096, &stat) != read_result::ok) return false;
    pid = parent_in_stat(stat);
  }
  return false;
}

peer_judgement judge_listeners(const char* proc_root, const std::vector<tcp_listener>& listeners,
                               long server_pid, const proc::cgroup_trust* trust,
                               steady::time_point deadline) {
  peer_judgement j;
  j.listening = !listeners.empty();
  j.trusted = j.listening;
  for (const tcp_listener& l : listeners) {
    j.inodes.push_back(l.inode);
    if (l.uid == 0) continue;  // root's own
    const holder_search h = socket_holders(proc_root, l.inode, server_pid, trust, deadline, 8);
    bool ours = false;
    for (long pid : h.pids) ours = ours || descends_from(proc_root, pid, server_pid);
    if (ours) continue;
    j.trusted = false;
    if (h.over_budget) {
      // what was not looked at may be the server: nothing is said of the owner
      if (j.owner.empty())
        j.unchecked = "donos do ouvinte de uid " + std::to_string(l.uid) + " nao achados em " +
                      std::to_string(kHolderSearchBudgetMs) + " ms";
      break;
    }
    if (j.owner.empty())
      j.owner = "uid " + std::to_string(l.uid) + ", pid " +
                (h.pids.empty() ? std::string("?") : std::to_string(h.pids.front()));
  }
  return j;
}

peer_judgement judge_local_peer(const char* proc_root, uint16_t port, long server_pid) {
  std::vector<tcp_listener> listeners;
  std::string why;
  if (!loopback_listeners(port, &listeners, &why)) {
    peer_judgement j;
    j.unchecked = why;
    return j;
  }
  return judge_listeners(proc_root, listeners, server_pid, proc::own_trust(),
                         steady::now() + std::chrono::milliseconds(kHolderSearchBudgetMs));
}

}  // namespace zolt
