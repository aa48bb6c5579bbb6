// One pass of a keeper: is the program there, may it run, does it run already;
// if not, run it and wait for it to end.
#include <cstdio>

#include "utils/log/logger.h"
#include "utils/proc/history.h"
#include "utils/proc/keeper_step.h"
#include "utils/system.h"

namespace ZOLT {
namespace {

// The records carry the function text operators know them by.
constexpr const char* kCheckFn =
    "static int ZOLT::sSystem::CheckExecute(const char*, const char*, const char*)";

// 30 s for a missing or non-executable file, 5 s for a running copy, 100 ms
// (the device delay) after a run.
constexpr zolt::proc::keeper_timing kCheckTiming{
    30000, 30000, 5000, 100, 0, zolt::proc::floor_rule::none, true,
    zolt::proc::sleep_kind::sleep, zolt::proc::sleep_kind::delay};

const zolt::proc::keeper_records kCheckRecords{
    kCheckFn,
    {zolt::sev_info, 875, "%s N\xe3o existe", true},
    {zolt::sev_info, 880, "%s N\xe3o \xe9 execut\xe1vel", true},
    {zolt::sev_info, 909, "JA ESTA RODANDO: %s", false}};

class check_job : public zolt::proc::keeper_job {
 public:
  check_job(const char* path, const char* exe_name, const char* prefix)
      : keeper_job({exe_name, ""}, path, kCheckTiming, kCheckRecords), prefix_(prefix) {}

  int start() override { return start_and_wait(path(), prefix_); }

 private:
  // The command line (in the 1024 bytes every keeper uses) and its run, apart
  // from the pass so the buffer is not on the keeper's stack during the
  // look-up, the deepest part of a pass.
  __attribute__((noinline)) int start_and_wait(const char* path, const char* prefix) {
    char command[1024];
    if (prefix)
      std::snprintf(command, sizeof command, "%s %s", prefix, path);
    else
      std::snprintf(command, sizeof command, "%s", path);
    return zolt::proc::run_program(key(), command);
  }

  const char* prefix_;
};

}  // namespace

int sSystem::CheckExecute(const char* path, const char* exeName, const char* prefix) {
  check_job job(path, exeName, prefix);
  // no floor here: only a program that keeps ending at once is paced
  const zolt::proc::keeper_decision d =
      zolt::proc::keeper_step(job, zolt::keeper_pace(exeName));
  return d.action == zolt::proc::keeper_action::wait_missing ||
                 d.action == zolt::proc::keeper_action::wait_not_executable
             ? 1
             : 0;
}

}  // namespace ZOLT
