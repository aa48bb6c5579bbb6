// The records of the daemon's look-ups: a process passed over (another
// user's, with a kept program's name, not running its file) and a process
// whose command line did not come in time are each one warning record, once
// per process, not once per look-up.
#pragma once

#include "utils/proc/table.h"

namespace zolt::proc {

// How many processes each kind of record remembers having named; a process
// forgotten (more than this many since) and met again is named again.
constexpr size_t kRecordedProcesses = 64;

// The notes every look-up of the daemon hands its scans.
scan_notes& lookup_records();

// The same rule in a copy of its own, for tests: says each (pid, start) once.
class once_per_process : public scan_notes {
 public:
  void passed_over(size_t query_index, long pid, uint64_t start, unsigned uid, const char* name,
                   size_t name_len) override;
  void unreadable(long pid, uint64_t start) override;

 private:
  struct seen {
    long pid;
    uint64_t start;
  };
  // true when (pid, start) is new to `list`, which then holds it
  bool first_time(seen (&list)[kRecordedProcesses], size_t& next, long pid, uint64_t start);
  seen passed_[kRecordedProcesses] = {};
  seen unread_[kRecordedProcesses] = {};
  size_t next_passed_ = 0, next_unread_ = 0;
};

}  // namespace zolt::proc
