// The looping executor: a detached thread that keeps one program with one
// argument text running.
#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/proc/find_kept.h"
#include "utils/proc/keeper_step.h"
#include "utils/system.h"
#include "utils/thread.h"

namespace ZOLT {

namespace {

constexpr const char* kLoopFn = "void ZOLT::_ExecuteLooping2(u_string, u_string, u_string, u_string)";

// 2 s (the device delay) for a missing or non-executable file, 5 s for a
// running copy, 500 ms after a run, and then the rest of the start floor: a
// program that ended at once (or went to the background and died there) is
// not started again before the floor; at 500 ms its starts would cost a few
// percent of a core for as long as it fails.
constexpr zolt::proc::keeper_timing kLoopTiming{.missing_ms = 2000,
                                                .not_executable_ms = 2000,
                                                .elsewhere_ms = 5000,
                                                .after_run_ms = 500,
                                                .floor = zolt::proc::floor_rule::after_run,
                                                .file_waits = zolt::proc::sleep_kind::delay};

const zolt::proc::keeper_records kLoopRecords{
    kLoopFn,
    {zolt::sev_info, 800, "%s N\xe3o existe", true},
    {zolt::sev_info, 805, "%s N\xe3o \xe9 execut\xe1vel", true},
    {},
    {},
    {}};

// The program's keeper: its key is the name and the argument text.
class looping_job : public zolt::proc::keeper_job {
 public:
  explicit looping_job(u_string command) : keeper_job(kLoopTiming, kLoopRecords), command_(std::move(command)) {}

  // the running copy's record names the command too
  void say(zolt::proc::keeper& k, const zolt::proc::keeper_decision& d) override {
    if (d.action == zolt::proc::keeper_action::wait_elsewhere)
      ZLOG_FN(zolt::sev_info, kLoopFn, 833, "JA ESTA RODANDO: %s %s", name(k), command_.c_str());
    else
      keeper_job::say(k, d);
  }
  void before_look_up(zolt::proc::keeper& k) override {
    ZLOG_FN(zolt::sev_info, kLoopFn, 820,
            "RODANDO?: exeName : %s FullName: %s Args    : %s cmdline : %s", name(k), k.path(),
            k.key().args.c_str(), command_.c_str());
  }
  // A job without arguments is never taken as running: it is started again
  // as soon as its command ends.
  int look_up(zolt::proc::keeper& k) override {
    const char* args = k.key().args.c_str();
    const int found = zolt::proc::find_kept(name(k), args, k.path(), k.last_found(), k.query());
    const bool running = found != 0 && *args != '\0' &&
                         zolt::proc::find_kept_by_command_line(args, name(k), k.path(),
                                                               k.last_found(1), k.query(1)) != 0;
    return running ? found : 0;
  }
  int start(zolt::proc::keeper& k) override {
    ZLOG_FN(zolt::sev_info, kLoopFn, 840, "EXECUTANDO: %s %s", name(k), command_.c_str());
    return zolt::proc::run_program(k, command_.c_str());
  }

 private:
  static const char* name(const zolt::proc::keeper& k) { return k.key().name.c_str(); }
  u_string command_;
};

u_string looping_command(const u_string& full_name, const u_string& args, const u_string& prefix) {
  u_string command = prefix.empty() ? full_name : prefix + " " + full_name;
  if (!args.empty()) command += u_string(" ") + args;
  return command;
}

// Cycles of one program until its file is missing or not executable.
void run_cycles(zolt::proc::keeper& k, looping_job& job) {
  for (;;) {
    const zolt::proc::keeper_action action = zolt::proc::keeper_step(k, job).action;
    if (action == zolt::proc::keeper_action::wait_missing ||
        action == zolt::proc::keeper_action::wait_not_executable)
      return;
  }
}

}  // namespace

void _ExecuteLooping2(u_string fullName, u_string exeName, u_string args, u_string prefix) {
  looping_job job(looping_command(fullName, args, prefix));
  zolt::proc::keeper k({exeName.str(), args.str()}, fullName.str());
  run_cycles(k, job);
}

void sSystem::StartLooping(const u_string& fullName, const u_string& exeName,
                           const u_string& args, const u_string& prefix) {
  zolt::start_thread_retrying(exeName.c_str(), [fullName, exeName, args, prefix] {
    // one keeper for the thread's life: its pace outlives a missing file
    looping_job job(looping_command(fullName, args, prefix));
    zolt::proc::keeper k({exeName.str(), args.str()}, fullName.str());
    for (;;) run_cycles(k, job);
  });
  u_sleep_ms(500);
}

}  // namespace ZOLT
