// The plain keeper pass: is the program there, may it run, does it run
// already; if not, run it and wait for it to end.
#include "utils/proc/check_execute.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/log/logger.h"
#include "utils/system.h"

namespace zolt::proc {

namespace {

// The records carry the function text operators know them by.
constexpr const char* kCheckFn =
    "static int ZOLT::sSystem::CheckExecute(const char*, const char*, const char*)";

// 30 s for a missing or non-executable file, 5 s for a running copy, 100 ms
// (the device delay) after a run.
constexpr keeper_timing kCheckTiming{
    30000, 30000, 5000, 100, 0, floor_rule::none, true, sleep_kind::sleep, sleep_kind::delay};

const keeper_records kCheckRecords{kCheckFn,
                                   {sev_info, 875, "%s N\xe3o existe", true},
                                   {sev_info, 880, "%s N\xe3o \xe9 execut\xe1vel", true},
                                   {sev_info, 909, "JA ESTA RODANDO: %s", false},
                                   {},
                                   {}};

}  // namespace

int check_job::start(keeper& k) {
  // The command line (in the 1024 bytes every keeper uses) and its run, apart
  // from the pass so the buffer is not on the keeper's stack during the
  // look-up, the deepest part of a pass.
  return start_and_wait(k, prefix_);
}

check_job::check_job(const char* prefix)
    : keeper_job(kCheckTiming, kCheckRecords), prefix_(prefix) {}

int check_job::start_and_wait(keeper& k, const char* prefix) {
  char command[1024];
  if (prefix)
    std::snprintf(command, sizeof command, "%s %s", prefix, k.path());
  else
    std::snprintf(command, sizeof command, "%s", k.path());
  return run_program(k, command);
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

namespace ZOLT {

namespace {

// The keepers of callers that keep no keeper of their own: one per thread
// and program, made at its first pass, so that its pace and the process it
// found last carry over from pass to pass. A few are enough (a thread keeps
// one program at a time); beyond them a pass gets a keeper of its own.
struct adapter_keeper {
  std::thread::id thread;
  std::string path, name;
  std::unique_ptr<zolt::proc::keeper> k;
};
constexpr size_t kAdapterKeepers = 16;

zolt::proc::keeper* adapter_keeper_for(const char* path, const char* name) {
  static std::mutex lock;
  static adapter_keeper* const kept = new adapter_keeper[kAdapterKeepers];
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> held(lock);
  for (size_t i = 0; i < kAdapterKeepers; ++i) {
    adapter_keeper& a = kept[i];
    if (a.k && a.thread == me && a.path == path && a.name == name) return a.k.get();
  }
  for (size_t i = 0; i < kAdapterKeepers; ++i) {
    adapter_keeper& a = kept[i];
    if (a.k) continue;
    a = {me, path, name,
         std::make_unique<zolt::proc::keeper>(zolt::proc::program_key{name, ""}, path)};
    return a.k.get();
  }
  return nullptr;
}

}  // namespace

int sSystem::CheckExecute(const char* path, const char* exeName, const char* prefix) {
  if (zolt::proc::keeper* k = adapter_keeper_for(path, exeName))
    return zolt::proc::check_execute(*k, prefix);
  zolt::proc::keeper once({exeName, ""}, path);
  return zolt::proc::check_execute(once, prefix);
}

}  // namespace ZOLT
