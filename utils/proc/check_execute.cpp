// One pass of a keeper: is the program there, may it run, does it run already;
// if not, run it and wait for it to end.
#include <cstdio>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/history.h"
#include "utils/proc/keeper_state.h"
#include "utils/system.h"

namespace ZOLT {
namespace {

// The command line (in the 1024 bytes every keeper uses) and its run, apart
// from CheckExecute so the buffer is not on the keeper's stack during the
// look-up, the deepest part of a pass.
__attribute__((noinline)) void start_and_wait(const char* path, const char* exeName,
                                               const char* prefix) {
  char command[1024];
  if (prefix)
    std::snprintf(command, sizeof command, "%s %s", prefix, path);
  else
    std::snprintf(command, sizeof command, "%s", path);
  zolt::proc::run_program({exeName, ""}, command);
}

}  // namespace

int sSystem::CheckExecute(const char* path, const char* exeName, const char* prefix) {
  if (!u_file_exists(path)) {
    ZLOGI(875, "%s N\xe3o existe", path);
    zolt::keeper_state::note_missing({exeName, ""}, 30000);
    u_sleep_ms(30000);
    return 1;
  }
  if (!IsExecutable(path)) {
    ZLOGI(880, "%s N\xe3o \xe9 execut\xe1vel", path);
    zolt::keeper_state::note_not_executable({exeName, ""}, 30000);
    u_sleep_ms(30000);
    return 1;
  }
  if (const int found = FindProcess(exeName, nullptr); found != 0) {
    ZLOGI(909, "JA ESTA RODANDO: %s", exeName);
    zolt::keeper_state::note_elsewhere({exeName, ""}, found, 5000);
    u_sleep_ms(5000);
    return 0;
  }
  start_and_wait(path, exeName, prefix);
  u_delay_ms(100);
  return 0;
}

}  // namespace ZOLT
