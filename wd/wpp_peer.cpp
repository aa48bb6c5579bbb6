// Who listens on the messaging server's port: /proc/net/tcp, descriptors and
// parents.
#include "wd/wpp_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "utils/file.h"
#include "utils/unique_dir.h"
#include "utils/unique_fd.h"

namespace zolt {

namespace {

constexpr size_t kMaxProcesses = 65536;
constexpr size_t kMaxDescriptorsEach = 65536;
constexpr int kMaxGenerations = 64;

bool hex_number(std::string_view text, unsigned long long* out) {
  if (text.empty() || text.size() > 16) return false;
  unsigned long long v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  *out = v;
  return true;
}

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

// The address as the kernel prints it: each 32-bit word of the address as it
// lies in memory, printed as a host-order number.
bool takes_loopback(std::string_view hex) {
  uint32_t words[4] = {};
  const size_t count = hex.size() / 8;
  if ((count != 1 && count != 4) || hex.size() % 8 != 0) return false;
  for (size_t i = 0; i < count; ++i) {
    unsigned long long v = 0;
    if (!hex_number(hex.substr(i * 8, 8), &v)) return false;
    words[i] = static_cast<uint32_t>(v);
  }
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (count == 1) return words[0] == loopback || words[0] == htonl(INADDR_ANY);
  const bool any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
  const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) &&
                      (words[3] == loopback || words[3] == 0);
  return any || mapped;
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

}  // namespace

std::vector<tcp_listener> loopback_listeners(std::string_view text, uint16_t port) {
  std::vector<tcp_listener> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> f = fields_of(text.substr(at, end - at));
    at = end + 1;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != "0A") continue;
    const size_t colon = f[1].rfind(':');
    unsigned long long local_port = 0, uid = 0, inode = 0;
    if (colon == std::string_view::npos || !hex_number(f[1].substr(colon + 1), &local_port) ||
        local_port != port || !takes_loopback(f[1].substr(0, colon)) ||
        !decimal_number(f[7], &uid) || !decimal_number(f[9], &inode))
      continue;
    out.push_back({static_cast<unsigned long>(inode), static_cast<unsigned>(uid)});
  }
  return out;
}

long parent_in_stat(std::string_view stat) {
  const size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return -1;
  const std::vector<std::string_view> f = fields_of(stat.substr(paren + 1));
  unsigned long long ppid = 0;
  if (f.size() < 2 || !decimal_number(f[1], &ppid)) return -1;
  return static_cast<long>(ppid);
}

std::vector<long> socket_holders(const char* proc_root, unsigned long inode, size_t max) {
  std::vector<long> holders;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  unique_dir proc(::opendir(proc_root));
  if (!proc) return holders;
  char target[64];
  size_t processes = 0;
  while (dirent* e = ::readdir(proc.get())) {
    if (++processes > kMaxProcesses || holders.size() >= max) break;
    unsigned long long pid = 0;
    if (!decimal_number(e->d_name, &pid)) continue;
    const std::string fd_dir = std::string(proc_root) + "/" + e->d_name + "/fd";
    unique_dir fds(::opendir(fd_dir.c_str()));
    if (!fds) continue;
    size_t seen = 0;
    while (dirent* d = ::readdir(fds.get())) {
      if (++seen > kMaxDescriptorsEach) break;
      if (d->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(::dirfd(fds.get()), d->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      if (want.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
        holders.push_back(static_cast<long>(pid));
        break;
      }
    }
  }
  return holders;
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

peer_judgement judge_local_peer(const char* proc_root, uint16_t port, long server_pid) {
  peer_judgement j;
  std::vector<tcp_listener> listeners;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::string text;
    const std::string path = std::string(proc_root) + table;
    const read_result r = read_regular_file(path.c_str(), kWholeFileCap, &text);
    if (r != read_result::ok && r != read_result::too_large) continue;
    for (const tcp_listener& l : loopback_listeners(text, port)) listeners.push_back(l);
  }
  j.listening = !listeners.empty();
  j.trusted = j.listening;
  for (const tcp_listener& l : listeners) {
    j.inodes.push_back(l.inode);
    if (l.uid == 0) continue;  // root's own
    const std::vector<long> holders = socket_holders(proc_root, l.inode, 8);
    bool ours = false;
    for (long pid : holders) ours = ours || descends_from(proc_root, pid, server_pid);
    if (ours) continue;
    if (j.trusted) {
      j.owner = "uid " + std::to_string(l.uid) + ", pid " +
                (holders.empty() ? std::string("?") : std::to_string(holders.front()));
    }
    j.trusted = false;
  }
  return j;
}

}  // namespace zolt
