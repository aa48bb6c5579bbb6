// sSystem's process-table functions: FindProcess, FindProcessByCommandLine,
// KillAll and IsExecutable, on the real /proc and the real shell; the
// look-up seam (utils/proc/lookup.h).
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace

namespace {
// The look-up of FindProcess, every match handed to `on_match` (false stops).
long walk(const char* name, const char* args, const std::function<bool(long)>& on_match) {
  if (args == nullptr) {
    char upper_name[zolt::proc::kNameMax + 1];
    const size_t name_len = zolt::proc::copy_upper_name(name, upper_name);
    return zolt::proc::scan_each(kProcRoot, {zolt::proc::match_mode::name, upper_name, name_len},
                                 on_match);
  }
  // argument mode: the name as given (letter case counts), one blank, the arguments
  u_string search(name);
  search += " ";
  search += args;
  return zolt::proc::scan_each(
      kProcRoot, {zolt::proc::match_mode::args, search.c_str(), search.length()}, on_match);
}
}  // namespace

namespace {

class ProcScan : public zolt::ProcessLookup {
 public:
  int find(const char* name, const char* args) override {
    long found = 0;
    long rc = walk(name, args, [&found](long pid) {
      found = pid;
      return false;
    });
    return finish_scan(rc < 0 ? rc : found);
  }

  int find_by_command_line(const char* text) override {
    const size_t len = text ? std::strlen(text) : 0;
    std::string normal(len, '\0');
    normal.resize(zolt::proc::normalise(text ? text : "", len, &normal[0]));
    const u_string search(normal);
    return finish_scan(zolt::proc::scan(
        kProcRoot, {zolt::proc::match_mode::normalised, search.c_str(), search.length()}));
  }
};

std::atomic<zolt::ProcessLookup*> installed_lookup{nullptr};

}  // namespace

int sSystem::FindProcess(const char* name, const char* args) {
  return zolt::process_lookup().find(name, args);
}

std::vector<long> sSystem::FindAllProcesses(const char* name, const char* args) {
  std::vector<long> pids;
  walk(name, args, [&pids](long pid) {
    pids.push_back(pid);
    return true;
  });
  return pids;
}

int sSystem::FindProcessByCommandLine(const char* text) {
  return zolt::process_lookup().find_by_command_line(text);
}

int sSystem::KillAll(const char* name) {
  char script[zolt::proc::kKillScriptSize];
  if (zolt::proc::format_kill_script(name, script, sizeof script) < 0) return -1;
  return zolt::shell().run(script);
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
