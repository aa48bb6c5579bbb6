// Stop-all: every program of the suite, killed by name.
#include <algorithm>
#include <vector>

#include "utils/clock.h"
#include "utils/console.h"
#include "utils/proc/shell.h"
#include "utils/system.h"
#include "wd/keeper.h"
#include "wd/modes.h"

namespace zolt {

namespace {

// The rows of one group of the kill list, in its order.
void kill_group(stop_group group) {
  std::vector<const keeper_row*> rows;
  for (const keeper_row* row = programs_begin(); row != programs_end(); ++row)
    if (row->stop == group) rows.push_back(row);
  std::sort(rows.begin(), rows.end(),
            [](const keeper_row* a, const keeper_row* b) { return a->stop_place < b->stop_place; });
  for (const keeper_row* row : rows) ZOLT::sSystem::KillAll(row->file_name);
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
  kill_group(stop_group::web_and_media);
  ZOLT::sConsole::Print("Parando ZOLT-GATREL-SERVER\n");
  kill_group(stop_group::servers);
}

}  // namespace zolt
