// The keepers' look-ups: sSystem::FindProcess and FindProcessByCommandLine
// from where the keeper found its program the last time.
//
// A keeper asks for one program pass after pass: the process it found the
// last time (`*last_found`, 0 for none) is checked first, and the table is
// walked only when that process is gone or no longer matches, so a poll's
// cost does not grow with the number of processes. The found process is
// judged again by the full rule, so a stale pid costs one check, never a
// wrong answer. `*last_found` is then the answer (0 when none). A process
// the look-up took outright is asked only whether it still lives with the
// same start time (its stat): an idle pass reads nothing that can wait and
// hands nothing to a helper thread.
//
// The look-up's texts (the search text, the upper-cased name) are made at
// the keeper's first look and kept in its `query`: its later looks touch no
// heap. A query belongs to one name, argument text or command line.
#pragma once

#include <cstdint>
#include <string>

namespace zolt::proc {

struct kept_query {
  std::string needle;
  std::string upper_name;
  bool ready = false;  // made for this keeper's look-ups
  // The start time of the process the look-up last took outright (the
  // keeper's `*last_found`), 0 for none: while that process lives with the
  // same start, its stat alone answers (scan_from).
  uint64_t verified_start = 0;
};

int find_kept(const char* name, const char* args, const char* exe, long* last_found,
              kept_query* query);
int find_kept_by_command_line(const char* text, const char* name, const char* exe, long* last_found,
                              kept_query* query);

}  // namespace zolt::proc
