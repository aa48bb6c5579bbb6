// The look-ups' records, once per process.
#include "utils/proc/lookup_records.h"

#include <mutex>

#include "utils/log/logger.h"
#include "utils/proc/bounded_read.h"

namespace zolt::proc {
namespace {

std::mutex g_seen_lock;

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
  // the user by number: a name would be a look-up in the user database,
  // which may wait on a directory server
  ZLOGW(__LINE__, "Processo %ld do usuario %u (%.*s) ignorado: nao e de root nem o executavel do programa",
        pid, uid, static_cast<int>(name_len), name);
}

void once_per_process::unreadable(long pid, uint64_t start) {
  if (!first_time(unread_, next_unread_, pid, start)) return;
  // taken for the program running, never for absent: nothing starts beside it
  ZLOGW(__LINE__,
        "Processo %ld tido como em execucao: a linha de comando ou o executavel nao foi lido em %d ms",
        pid, kCmdlineBoundMs);
}

scan_notes& lookup_records() {
  static once_per_process* const records = new once_per_process;  // threads outlive main
  return *records;
}

}  // namespace zolt::proc
