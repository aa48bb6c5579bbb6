// The two other modes of the supervisor: stop-all and the operator console.
#pragma once

#include "utils/string.h"
#include "wd/supervisor.h"

namespace zolt {

// Kills every program of the suite by name, the supervisor's own executable
// last, with progress texts on standard output. Start-up runs it twice.
void stop_all();

// The operator's menu on the terminal: each choice starts one keeper, once.
// Runs until standard input ends; then the started keepers go on running.
[[noreturn]] void console_menu(ZOLT::ZOLTWd& wd);

// The menu choice a line of input names (its integer value), 0 for none.
int console_choice(const u_string& line);

}  // namespace zolt
