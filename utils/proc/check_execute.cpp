// The plain keeper pass: is the program there, may it run, does it run
// already; if not, run it and wait for it to end.
#include "utils/proc/check_execute.h"

#include <cstdio>
#include <memory>

#include "utils/log/logger.h"

namespace zolt::proc {

namespace {

// The records carry the function text operators know them by.
constexpr const char* kCheckFn =
    "static int ZOLT::sSystem::CheckExecute(const char*, const char*, const char*)";

// 30 s for a missing or non-executable file, 5 s for a running copy, 100 ms
// (the device delay) after a run.
constexpr keeper_timing kCheckTiming{.missing_ms = 30000,
                                     .not_executable_ms = 30000,
                                     .elsewhere_ms = 5000,
                                     .after_run_ms = 100,
                                     .after_run = sleep_kind::delay};

const keeper_records kCheckRecords{kCheckFn,
                                   {sev_info, 875, "%s N\xe3o existe", true},
                                   {sev_info, 880, "%s N\xe3o \xe9 execut\xe1vel", true},
                                   {sev_info, 909, "JA ESTA RODANDO: %s", false},
                                   {},
                                   {}};

}  // namespace

check_job::check_job(const char* prefix)
    : keeper_job(kCheckTiming, kCheckRecords), prefix_(prefix) {}

int check_job::start(keeper& k) {
  // The command line, in the 1024 bytes every keeper uses; on the heap: the
  // spawn below is the deepest part of a pass, and the stack a keeper
  // reaches once stays resident for its thread's life.
  constexpr size_t kCommandSize = 1024;
  const auto command = std::make_unique<char[]>(kCommandSize);
  if (prefix_)
    std::snprintf(command.get(), kCommandSize, "%s %s", prefix_, k.path());
  else
    std::snprintf(command.get(), kCommandSize, "%s", k.path());
  return run_program(k, command.get());
}

int check_execute(keeper& k, const char* prefix) {
  check_job job(prefix);
  // no floor here: only a program that keeps ending at once is paced
  const keeper_decision d = keeper_step(k, job);
  return d.action == keeper_action::wait_missing || d.action == keeper_action::wait_not_executable
             ? 1
             : 0;
}

}  // namespace zolt::proc
