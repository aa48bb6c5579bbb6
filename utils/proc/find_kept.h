// The keepers' look-ups: sSystem::FindProcess and FindProcessByCommandLine
// from where the keeper found its program the last time.
//
// A keeper asks for one program pass after pass: the process it found the
// last time (`*last_found`, 0 for none) is checked first, and the table is
// walked only when that process is gone or no longer matches, so a poll's
// cost does not grow with the number of processes. The found process is
// judged again by the full rule, so a stale pid costs one check, never a
// wrong answer. `*last_found` is then the answer (0 when none).
#pragma once

namespace zolt::proc {

int find_kept(const char* name, const char* args, const char* exe, long* last_found);
int find_kept_by_command_line(const char* text, const char* name, const char* exe,
                              long* last_found);

}  // namespace zolt::proc
