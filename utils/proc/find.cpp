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
#include "utils/proc/bounded_read.h"
#include "utils/proc/find_kept.h"
#include "utils/proc/held_process.h"
#include "utils/proc/lookup.h"
#include "utils/proc/lookup_records.h"
#include "utils/proc/provenance.h"
#include "utils/proc/table.h"
#include "utils/proc/shell.h"
#include "utils/system.h"
#include "utils/waits.h"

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

long find_first(const zolt::proc::query& q, long* last, uint64_t* verified) {
  return zolt::proc::scan_from(kProcRoot, q, last, &zolt::proc::lookup_records(), verified);
}

// The identity of the file `exe` names, into `id`; null (only root's
// processes count) for no path or a file that is not there.
const zolt::proc::exe_id* exe_identity(const char* exe, zolt::proc::exe_id* id) {
  struct stat st {};
  if (exe == nullptr || *exe == '\0' || stat(exe, &st) != 0) return nullptr;
  *id = {st.st_dev, st.st_ino};
  return id;
}

}  // namespace

namespace {
// A query's texts (zolt::proc::kept_query): made here for a look-up of its
// own, or once for a keeper's look-ups.
using query_text = zolt::proc::kept_query;

void set_upper_name(const char* name, std::string* out) {
  out->assign(name ? strnlen(name, zolt::proc::kNameMax) : 0, '\0');
  if (!out->empty()) {
    std::memcpy(&(*out)[0], name, out->size());
    zolt::proc::upper_ascii(&(*out)[0], out->size());
  }
}

// The program's file (`id` null: none) and the groups trusted to run it.
void set_program_file(zolt::proc::query* q, const zolt::proc::exe_id* id, const char* exe) {
  q->exe = id;
  if (id) {
    q->exe_path = exe;
    q->exe_path_len = std::strlen(exe);
  }
  q->trust = zolt::proc::own_trust();
}

// The query of FindProcess for `name`, `args` and the file `exe` identified
// by `id` (null: root's processes only); its texts kept in `text`.
zolt::proc::query find_query(const char* name, const char* args, const char* exe,
                             const zolt::proc::exe_id* id, query_text* text) {
  zolt::proc::query q{zolt::proc::match_mode::name, nullptr, 0};
  if (args == nullptr) {
    // name mode: the needle is the upper-cased name, and the start name too
    if (!text->ready) set_upper_name(name, &text->needle);
  } else {
    // argument mode: the name as given (letter case counts), one blank, the arguments
    if (!text->ready) {
      text->needle = std::string(name ? name : "") + " " + args;
      set_upper_name(name, &text->upper_name);
    }
    q.mode = zolt::proc::match_mode::args;
    q.start_name = text->upper_name.c_str();
    q.start_name_len = text->upper_name.length();
  }
  text->ready = true;
  q.needle = text->needle.c_str();
  q.needle_len = text->needle.length();
  set_program_file(&q, id, exe);
  return q;
}

// The query of FindProcessByCommandLine: the normalised `text`, and `name`
// as in find_query (null: every command line is read).
zolt::proc::query command_line_query(const char* text, const char* name, const char* exe,
                                     const zolt::proc::exe_id* id, query_text* out) {
  if (!out->ready) {
    const size_t len = text ? std::strlen(text) : 0;
    out->needle.assign(len, '\0');
    if (len) out->needle.resize(zolt::proc::normalise(text, len, &out->needle[0]));
    set_upper_name(name, &out->upper_name);
    out->ready = true;
  }
  zolt::proc::query q{zolt::proc::match_mode::normalised, out->needle.c_str(), out->needle.length()};
  if (!out->upper_name.empty()) {
    q.start_name = out->upper_name.c_str();
    q.start_name_len = out->upper_name.length();
  }
  set_program_file(&q, id, exe);
  return q;
}
}  // namespace

namespace {

int scan_for(const char* name, const char* args, const char* exe, long* last, query_text* text) {
  zolt::proc::exe_id id;
  return finish_scan(
      find_first(find_query(name, args, exe, exe_identity(exe, &id), text), last, &text->verified_start));
}

int scan_for_command_line(const char* text, const char* name, const char* exe, long* last,
                          query_text* texts) {
  zolt::proc::exe_id id;
  return finish_scan(
      find_first(command_line_query(text, name, exe, exe_identity(exe, &id), texts), last,
                 &texts->verified_start));
}

// The scan of /proc, without a keeper's memory of where it found a program.
class ProcScan : public zolt::ProcessLookup {
 public:
  int find(const char* name, const char* args, const char* exe) override {
    long none = 0;
    query_text text;
    return scan_for(name, args, exe, &none, &text);
  }

  int find_by_command_line(const char* text, const char* name, const char* exe) override {
    long none = 0;
    query_text texts;
    return scan_for_command_line(text, name, exe, &none, &texts);
  }
};

std::atomic<zolt::ProcessLookup*> installed_lookup{nullptr};

}  // namespace

int sSystem::FindProcess(const char* name, const char* args, const char* exe) {
  zolt::waits::wait_scope waiting("look-up",
                                  zolt::clock().monotonic_ms() + zolt::waits::kLookUpBoundMs);
  return zolt::process_lookup().find(name, args, exe);
}

int sSystem::FindProcess(const char* name, const char* args) { return FindProcess(name, args, nullptr); }

std::vector<long> sSystem::FindAllProcesses(const char* name, const char* args, const char* exe) {
  std::vector<long> pids;
  zolt::proc::exe_id id;
  query_text text;
  zolt::proc::scan_each(
      kProcRoot, find_query(name, args, exe, exe_identity(exe, &id), &text),
      [&pids](long pid) {
        pids.push_back(pid);
        return true;
      },
      &zolt::proc::lookup_records());
  return pids;
}

}  // namespace ZOLT

std::vector<zolt::proc::held_process> zolt::proc::hold_all_processes(const char* name,
                                                                     const char* args,
                                                                     const char* exe) {
  std::vector<held_process> found;
  exe_id id;
  ZOLT::query_text text;
  const query q = ZOLT::find_query(name, args, exe, ZOLT::exe_identity(exe, &id), &text);
  scan_each(
      ZOLT::kProcRoot, q,
      [&found, &q](long pid) {
        // held at once, then asked again: the pidfd is of the process that
        // matches, not of one that took its pid between the two
        held_process p = hold_process(pid);
        if (!p.pidfd || still_matches(ZOLT::kProcRoot, pid, q)) found.push_back(std::move(p));
        return true;
      },
      &lookup_records());
  return found;
}

namespace ZOLT {

std::vector<std::vector<long>> sSystem::FindAllProcessesOfEach(
    const std::vector<ProgramLookup>& lookups, zolt::proc::scan_notes* notes) {
  std::vector<query_text> texts(lookups.size());
  std::vector<zolt::proc::exe_id> ids(lookups.size());
  std::vector<zolt::proc::query> queries;
  for (size_t i = 0; i < lookups.size(); ++i) {
    const ProgramLookup& l = lookups[i];
    queries.push_back(find_query(l.name.c_str(), l.args.empty() ? nullptr : l.args.c_str(),
                                 l.exe.c_str(), exe_identity(l.exe.c_str(), &ids[i]), &texts[i]));
    queries.back().exe_alone = l.exe_alone;
  }
  std::vector<std::vector<long>> found(lookups.size());
  zolt::proc::scan_all(
      kProcRoot, queries.data(), queries.size(),
      [&found](size_t i, long pid) { found[i].push_back(pid); }, notes);
  return found;
}

int sSystem::FindProcessByCommandLine(const char* text, const char* name, const char* exe) {
  zolt::waits::wait_scope waiting("look-up",
                                  zolt::clock().monotonic_ms() + zolt::waits::kLookUpBoundMs);
  return zolt::process_lookup().find_by_command_line(text, name, exe);
}

int sSystem::FindProcessByCommandLine(const char* text) {
  return FindProcessByCommandLine(text, nullptr, nullptr);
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

namespace proc {

// An installed look-up (a test's) answers without the memory.
int find_kept(const char* name, const char* args, const char* exe, long* last_found,
              kept_query* query) {
  waits::wait_scope waiting("look-up", clock().monotonic_ms() + waits::kLookUpBoundMs);
  if (ProcessLookup* l = ZOLT::installed_lookup.load(std::memory_order_acquire))
    return l->find(name, args, exe);
  if (!query->ready) ready_a_helper();  // the keeper's first look (bounded_read.h)
  return ZOLT::scan_for(name, args, exe, last_found, query);
}

int find_kept_by_command_line(const char* text, const char* name, const char* exe,
                              long* last_found, kept_query* query) {
  waits::wait_scope waiting("look-up", clock().monotonic_ms() + waits::kLookUpBoundMs);
  if (ProcessLookup* l = ZOLT::installed_lookup.load(std::memory_order_acquire))
    return l->find_by_command_line(text, name, exe);
  if (!query->ready) ready_a_helper();
  return ZOLT::scan_for_command_line(text, name, exe, last_found, query);
}

}  // namespace proc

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
