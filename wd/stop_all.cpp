// Stop-all: every program of the suite, killed by name.
#include "utils/clock.h"
#include "utils/console.h"
#include "utils/proc/shell.h"
#include "utils/system.h"
#include "wd/program_table.h"
#include "wd/modes.h"

namespace zolt {

namespace {

// One group of the kill list, in its order.
template <size_t N>
void kill_group(const char* const (&names)[N]) {
  for (const char* name : names) ZOLT::sSystem::KillAll(name);
}

}  // namespace

void stop_all() {
  ZOLT::sConsole::Print("Parando ZOLT-WD\n");
  // the service-control command of the suite's other platform; here the
  // shell only reports that it does not exist (or a program of that name
  // does something else, ended at its deadline)
  run_command("sc stop zolt-wd", kForeignCommandDeadlineMs);
  u_sleep_ms(100);
  ZOLT::sConsole::Print("Parando ZOLT-HALVO\n");
  kill_group(kStopWebAndMedia);
  ZOLT::sConsole::Print("Parando ZOLT-GATREL-SERVER\n");
  kill_group(kStopServers);
}

}  // namespace zolt
