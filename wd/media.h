// The free keepers of the media and video services and the single pass
// behind the lumar2 keeper's loop (the loop only repeats a pass, so tests
// drive the pass one at a time).
#pragma once

#include "utils/string.h"
#include "wd/ladder.h"
#include "wd/suite_files.h"

namespace zolt::proc {
class keeper;
}  // namespace zolt::proc

// Thread body: returns after its hand-over to the looping executor in
// haproxy mode.
void tkLUMARs_CS();

namespace zolt {

// The media program's instances behind haproxy: ports 59002 to 59005, every
// rung but the first "-only-detect".
extern const ladder_rung kLumarRungs[4];

// The wine executable, a blank, and the program's Windows path in quotes.
u_string lumar2_start_command(const char* wine);
// One pass of the lumar2 keeper `k` (its file is wine): wine absent or
// program absent/empty (trace, 30 s; the keeper's state "missing"), or the
// wine environment set for the whole process and the program run until it
// ends, then 100 ms.
void lumar2_pass(proc::keeper& k, const char* program = kLumar2Program);

}  // namespace zolt
