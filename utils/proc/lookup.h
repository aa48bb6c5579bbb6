// The seam of the process-table look-up behind sSystem::FindProcess and
// sSystem::FindProcessByCommandLine.
//
// The real look-up scans /proc; a unit test installs one that answers what
// the test needs, the failed scan (-1) among them, as it installs a shell or
// a clock.
#pragma once

namespace zolt {

class ProcessLookup {
 public:
  virtual ~ProcessLookup() = default;
  // A matching process's id, 0 when none matches, -1 when the process table
  // cannot be read (see sSystem::FindProcess); `exe` is the file the caller
  // would start (null: only root's processes count).
  virtual int find(const char* name, const char* args, const char* exe) = 0;
  // The same for sSystem::FindProcessByCommandLine; `name` (or null) the
  // program whose processes are sought.
  virtual int find_by_command_line(const char* text, const char* name, const char* exe) = 0;
};

// The installed look-up, or the scan of /proc. Safe to call from any thread.
ProcessLookup& process_lookup();
// Installs `l` for the whole process (nullptr restores the scan of /proc);
// `l` must outlive its use.
void install_process_lookup(ProcessLookup* l);

// Installs a look-up for the lifetime of the scope, then restores the scan.
class ScopedProcessLookup {
 public:
  explicit ScopedProcessLookup(ProcessLookup& l) { install_process_lookup(&l); }
  ~ScopedProcessLookup() { install_process_lookup(nullptr); }
  ScopedProcessLookup(const ScopedProcessLookup&) = delete;
  ScopedProcessLookup& operator=(const ScopedProcessLookup&) = delete;
};

}  // namespace zolt
