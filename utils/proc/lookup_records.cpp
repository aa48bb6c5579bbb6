// The look-ups' records, once per process.
#include "utils/proc/lookup_records.h"

#include <pwd.h>

#include <mutex>
#include <string>
#include <vector>

#include "utils/log/logger.h"
#include "utils/proc/bounded_read.h"

namespace zolt::proc {
namespace {

std::mutex g_seen_lock;

// "nobody (65534)", or the number alone when no name is known.
std::string user_text(unsigned uid) {
  std::vector<char> buf(1024);
  passwd entry {};
  passwd* found = nullptr;
  std::string text = std::to_string(uid);
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    text = std::string(found->pw_name) + " (" + text + ")";
  return text;
}

}  // namespace

bool once_per_process::first_time(seen (&list)[kRecordedProcesses], size_t& next, long pid,
                                  uint64_t start) {
  std::lock_guard<std::mutex> held(g_seen_lock);
  for (const seen& s : list)
    if (s.pid == pid && s.start == start) return false;
  list[next++ % kRecordedProcesses] = {pid, start};
  return true;
}

void once_per_process::passed_over(size_t, long pid, uint64_t start, unsigned uid,
                                   const char* name, size_t name_len) {
  if (!first_time(passed_, next_passed_, pid, start)) return;
  ZLOGW(__LINE__, "Processo %ld do usuario %s (%.*s) ignorado: nao e de root nem o executavel do programa",
        pid, user_text(uid).c_str(), static_cast<int>(name_len), name);
}

void once_per_process::unreadable(long pid, uint64_t start) {
  if (!first_time(unread_, next_unread_, pid, start)) return;
  ZLOGW(__LINE__, "Processo %ld ignorado: a linha de comando nao foi lida em %d ms", pid,
        kCmdlineBoundMs);
}

scan_notes& lookup_records() {
  static once_per_process* const records = new once_per_process;  // threads outlive main
  return *records;
}

}  // namespace zolt::proc
