// The frame of the hostile cases: measurements from /proc, the status view's
// answer time, the sandbox's record of changed files.
#include "support/hostile.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <thread>

#include "support/sandbox.h"
#include "support/suite_paths.h"

namespace zolt_test {

const std::string kOrdinaryService = kBin + "tocsa.exe";

void PrintTo(const hostile_case& c, std::ostream* out) { *out << c.name; }

double hostile_run::seconds_left() const {
  return std::chrono::duration<double>(ends_at - std::chrono::steady_clock::now()).count();
}

proc_sample sample_process(pid_t pid) {
  proc_sample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  for (const std::string& line : split_lines(read_file(dir + "/status")))
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
  // the fields after the command name, which may hold blanks and ")"
  const std::string stat = read_file(dir + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // state is field 3 of the whole line: utime..cstime are 14..17
  if (f.size() < 15) return s;
  s.cpu_ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()) + std::atoll(f[13].c_str()) +
                std::atoll(f[14].c_str());
  return s;
}

long clock_ticks_per_second() { return sysconf(_SC_CLK_TCK); }

long status_answer_ms(std::chrono::milliseconds limit) {
  const std::string out = kFake + "hostile-status.out";
  const auto from = std::chrono::steady_clock::now();
  Child status({kBin + "zolt-wd", "-status"}, {}, out);
  const bool ended = wait_until([&] { return !status.running(); }, limit);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
          .count());
  if (!ended) return -1;
  return read_file(out).find("PROGRAM") == std::string::npos ? -1 : ms;
}

namespace {
std::map<std::string, std::string>* g_snapshot = nullptr;
size_t g_root_length = 0;

int note_entry(const char* path, const struct stat* st, int type, FTW*) {
  std::ostringstream what;
  what << type << " " << (st->st_mode & 07777) << " " << st->st_size << " " << st->st_mtim.tv_sec
       << "." << st->st_mtim.tv_nsec;
  (*g_snapshot)[std::string(path).substr(g_root_length)] = what.str();
  return 0;
}
}  // namespace

std::map<std::string, std::string> changes_outside_suite() {
  std::map<std::string, std::string> out;
  const char* root = std::getenv("ZOLT_SANDBOX_CHANGES");
  if (!root || !*root) return out;
  // the recording systemctl's own log: the stand-in's record of the calls
  // (the daemon's systemctl calls are its job; tests assert them elsewhere)
  const char* systemctl_log = std::getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG");
  g_snapshot = &out;
  g_root_length = std::string(root).size();
  nftw(root, note_entry, 16, FTW_PHYS);
  g_snapshot = nullptr;
  if (systemctl_log) out.erase(systemctl_log);
  return out;
}

std::vector<std::string> changed_entries(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, what] : after) {
    const auto was = before.find(path);
    if (was == before.end())
      out.push_back("+" + path);
    else if (was->second != what)
      out.push_back("~" + path);
  }
  for (const auto& [path, what] : before)
    if (!after.count(path)) out.push_back("-" + path);
  return out;
}

}  // namespace zolt_test
