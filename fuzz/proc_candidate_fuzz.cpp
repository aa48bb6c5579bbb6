// Fuzzes the process-table decisions on arbitrary /proc cmdline/comm/stat/
// status bytes and search texts: the argument candidate, the normalisation,
// the three match modes (checked against each other), the task-name filter,
// the stat and status parsers, and the kill-script text.
//
// Input: byte 0 = needle length k (mod 64), then k needle bytes, then the bytes
// of one read of a source file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/proc/table.h"

namespace {

using zolt::proc::match_mode;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string normalised(const std::string& s) {
  std::string out(s.size(), '\0');
  out.resize(zolt::proc::normalise(s.data(), s.size(), &out[0]));
  return out;
}

bool upper_contains(const std::string& hay, const std::string& upper_needle) {
  std::string h = hay;
  zolt::proc::upper_ascii(&h[0], h.size());
  return !upper_needle.empty() && h.find(upper_needle) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const size_t k = bytes[0] % 64;
  if (size < 1 + k) return 0;
  const std::string needle(reinterpret_cast<const char*>(bytes) + 1, k);
  std::string data(reinterpret_cast<const char*>(bytes) + 1 + k, size - 1 - k);
  if (data.size() > zolt::proc::kReadSize) data.resize(zolt::proc::kReadSize);
  const size_t n = data.size();

  // candidate: never longer, no zero byte, same in place as out of place
  std::string cand(n, '\0');
  cand.resize(zolt::proc::build_candidate(data.data(), n, &cand[0]));
  check(cand.size() <= n && cand.find('\0') == std::string::npos);
  std::string in_place = data;
  in_place.resize(zolt::proc::build_candidate(in_place.data(), n, &in_place[0]));
  check(in_place == cand);

  // normalisation: stable, no small ASCII letter, no blank or zero
  const std::string norm = normalised(data);
  check(norm.size() <= n && normalised(norm) == norm);
  for (char c : norm) check(!(c >= 'a' && c <= 'z') && c != ' ' && c != '\0' && c != '\t');

  // argument mode exact match implies the normalised search matches too
  const bool by_args = zolt::proc::source_matches({match_mode::args, needle.data(), k}, data.data(), n);
  check(by_args == (k > 0 && cand.find(needle) != std::string::npos));
  const std::string norm_needle = normalised(needle);
  const bool by_text = zolt::proc::source_matches(
      {match_mode::normalised, norm_needle.data(), norm_needle.size()}, data.data(), n);
  if (by_args && !norm_needle.empty()) check(by_text);

  // name mode: a match lies inside the program path, letter case aside
  char upper[zolt::proc::kNameMax + 1];
  const std::string name_text = needle.substr(0, strnlen(needle.c_str(), k));
  const size_t name_len = zolt::proc::copy_upper_name(name_text.c_str(), upper);
  const bool by_name = zolt::proc::source_matches({match_mode::name, upper, name_len}, data.data(), n);
  if (by_name) check(upper_contains(data.substr(0, strnlen(data.data(), n)), std::string(upper, name_len)));

  // task name: one that matches by name could always have its command line
  // read (a name holding a line end matches comm's own, which the filter drops)
  if (by_name && name_text.find('\n') == std::string::npos) check(zolt::proc::comm_could_match({match_mode::name, upper, name_len}, data.data(), n));

  // stat: the state is the byte after the last ")" and a blank
  char state = 0;
  uint64_t start = 0;
  if (zolt::proc::parse_stat(data.data(), n, &state, &start)) {
    const size_t close = data.rfind(')');
    check(close != std::string::npos && close + 2 < n && data[close + 1] == ' ' && data[close + 2] == state);
  }
  // the kernel-thread flag is field 9, after the name: a line that holds
  // fewer fields after its last ")" parses to no kernel thread
  zolt::proc::stat_facts facts;
  const size_t stat_n = std::min(n, zolt::proc::kReadSize);
  if (zolt::proc::parse_stat_facts(data.data(), stat_n, &facts) && facts.kernel_thread) {
    const size_t close = data.rfind(')', stat_n - 1);
    check(close != std::string::npos && std::count(data.begin() + close, data.begin() + stat_n, ' ') >= 7);
  }
  // status: the two numbers follow a line that begins with "Uid:"
  unsigned real = 0, effective = 0;
  if (zolt::proc::parse_status_uids(data.data(), n, &real, &effective))
    check(data.find("\nUid:") != std::string::npos);

  // cgroup: the path found lies inside the bytes, on a line of its own that
  // begins "0::/"; a trusted group is never a user's nor outside the root
  const char* group = nullptr;
  size_t group_len = 0;
  if (zolt::proc::parse_cgroup2(data.data(), n, &group, &group_len)) {
    check(group >= data.data() + 3 && group + group_len < data.data() + n && group[0] == '/');
    check(std::memcmp(group - 3, "0::", 3) == 0 && (group - 3 == data.data() || group[-4] == '\n'));
    check(group[group_len] == '\n' && std::memchr(group, '\n', group_len) == nullptr);
    const std::string own = "/system.slice/" + needle;
    const zolt::proc::cgroup_trust trust{own.c_str(), own.size()};
    if (zolt::proc::cgroup_trusted(&trust, group, group_len)) {
      const std::string path(group, group_len);
      const std::string ended = path + "/";
      check(!zolt::proc::cgroup_is_users(group, group_len) && ended.find("/../") == std::string::npos &&
            ended.find("/./") == std::string::npos && ended.find("//") == std::string::npos);
      check(path.rfind("/system.slice/", 0) == 0 ||
            (zolt::proc::own_cgroup_usable(own.c_str(), own.size()) && path.rfind(own, 0) == 0));
    }
    check(!zolt::proc::cgroup_trusted(nullptr, group, group_len));
  }
  // replaced executable: exactly the path and " (deleted)"
  if (zolt::proc::exe_link_is_replaced(data.data(), n, needle.data(), k))
    check(data == needle + " (deleted)");

  // kill script: whole or nothing
  char script[zolt::proc::kKillScriptSize];
  const int len = zolt::proc::format_kill_script(name_text.c_str(), script, sizeof script);
  if (len >= 0) check(static_cast<size_t>(len) == 89 + 3 * name_text.size() && std::strlen(script) == size_t(len));
  return 0;
}
