// sSystem's process-table functions: FindProcess, FindProcessByCommandLine,
// KillAll and IsExecutable, on the real /proc and the real shell; the
// look-up seam (utils/proc/lookup.h).
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/proc/keeper_state.h"
#include "utils/proc/lookup.h"
#include "utils/proc/table.h"
#include "utils/proc/shell.h"
#include "utils/system.h"

namespace ZOLT {
namespace {

constexpr const char* kProcRoot = "/proc";

int finish_scan(long pid) {
  if (pid < 0) {
    perror("can't open /proc");
    return -1;
  }
  return static_cast<int>(pid);
}

// Where this thread last found each of the few programs it looks up. A keeper
// is a thread asking for one program pass after pass: the process it found
// the last time is checked first, and the table is walked only when that
// process is gone or no longer matches, so a poll's cost does not grow with
// the number of processes. Keyed by a hash of the query: a collision costs
// one check that fails, never a wrong answer, since the found process is
// judged again by the full rule.
struct last_found {
  uint64_t key;
  long pid;
};
constexpr size_t kRemembered = 4;
thread_local last_found t_found[kRemembered];
thread_local size_t t_next_slot;

long* last_found_for(const zolt::proc::query& q) {
  uint64_t key = 1469598103934665603ULL ^ static_cast<uint64_t>(q.mode);
  for (size_t i = 0; i < q.needle_len; ++i)
    key = (key ^ static_cast<unsigned char>(q.needle[i])) * 1099511628211ULL;
  if (key == 0) key = 1;  // 0 marks a free slot
  for (last_found& f : t_found)
    if (f.key == key) return &f.pid;
  last_found& slot = t_found[t_next_slot++ % kRemembered];
  slot = {key, 0};
  return &slot.pid;
}

long find_first(const zolt::proc::query& q) {
  return zolt::proc::scan_from(kProcRoot, q, last_found_for(q));
}

}  // namespace

namespace {
// The query of FindProcess for `name` and `args`: its mode, its text into `needle`.
zolt::proc::match_mode find_query_text(const char* name, const char* args, std::string* needle) {
  if (args == nullptr) {
    char upper_name[zolt::proc::kNameMax + 1];
    needle->assign(upper_name, zolt::proc::copy_upper_name(name, upper_name));
    return zolt::proc::match_mode::name;
  }
  // argument mode: the name as given (letter case counts), one blank, the arguments
  *needle = std::string(name ? name : "") + " " + args;
  return zolt::proc::match_mode::args;
}

// The query of FindProcess for `name` and `args`, handed to `use`.
template <typename Use>
long with_find_query(const char* name, const char* args, Use use) {
  std::string needle;
  const zolt::proc::match_mode mode = find_query_text(name, args, &needle);
  return use(zolt::proc::query{mode, needle.c_str(), needle.length()});
}
}  // namespace

namespace {

class ProcScan : public zolt::ProcessLookup {
 public:
  int find(const char* name, const char* args) override {
    return finish_scan(with_find_query(name, args, find_first));
  }

  int find_by_command_line(const char* text) override {
    const size_t len = text ? std::strlen(text) : 0;
    std::string normal(len, '\0');
    normal.resize(zolt::proc::normalise(text ? text : "", len, &normal[0]));
    const u_string search(normal);
    return finish_scan(find_first({zolt::proc::match_mode::normalised, search.c_str(), search.length()}));
  }
};

std::atomic<zolt::ProcessLookup*> installed_lookup{nullptr};

}  // namespace

int sSystem::FindProcess(const char* name, const char* args) {
  zolt::keeper_state::wait_scope waiting(
      "look-up", zolt::clock().monotonic_ms() + zolt::keeper_state::kLookUpBoundMs);
  return zolt::process_lookup().find(name, args);
}

std::vector<long> sSystem::FindAllProcesses(const char* name, const char* args) {
  std::vector<long> pids;
  with_find_query(name, args, [&pids](const zolt::proc::query& q) {
    return zolt::proc::scan_each(kProcRoot, q, [&pids](long pid) {
      pids.push_back(pid);
      return true;
    });
  });
  return pids;
}

std::vector<std::vector<long>> sSystem::FindAllProcessesOfEach(
    const std::vector<std::pair<std::string, std::string>>& lookups) {
  std::vector<std::string> needles(lookups.size());
  std::vector<zolt::proc::query> queries;
  for (size_t i = 0; i < lookups.size(); ++i) {
    const std::string& args = lookups[i].second;
    const zolt::proc::match_mode mode =
        find_query_text(lookups[i].first.c_str(), args.empty() ? nullptr : args.c_str(), &needles[i]);
    queries.push_back({mode, needles[i].c_str(), needles[i].length()});
  }
  std::vector<std::vector<long>> found(lookups.size());
  zolt::proc::scan_all(kProcRoot, queries.data(), queries.size(),
                       [&found](size_t i, long pid) { found[i].push_back(pid); });
  return found;
}

int sSystem::FindProcessByCommandLine(const char* text) {
  zolt::keeper_state::wait_scope waiting(
      "look-up", zolt::clock().monotonic_ms() + zolt::keeper_state::kLookUpBoundMs);
  return zolt::process_lookup().find_by_command_line(text);
}

int sSystem::KillAll(const char* name) {
  char script[zolt::proc::kKillScriptSize];
  if (zolt::proc::format_kill_script(name, script, sizeof script) < 0) return -1;
  return zolt::run_command(script);
}

int sSystem::IsExecutable(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return 0;
  // only a regular file runs: a directory or FIFO with the bit is no program
  return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) ? 1 : 0;  // owner bit only
}

}  // namespace ZOLT

namespace zolt {

ProcessLookup& process_lookup() {
  ProcessLookup* l = ZOLT::installed_lookup.load(std::memory_order_acquire);
  if (l) return *l;
  static ProcessLookup* const scan = new ZOLT::ProcScan;  // never destroyed: threads outlive main
  return *scan;
}

void install_process_lookup(ProcessLookup* l) {
  ZOLT::installed_lookup.store(l, std::memory_order_release);
}

}  // namespace zolt
