// The looping executor: a detached thread that keeps one program with one
// argument text running.
#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/history.h"
#include "utils/proc/keeper_state.h"
#include "utils/proc/start_pace.h"
#include "utils/system.h"
#include "utils/thread.h"

namespace ZOLT {

void _ExecuteLooping2(u_string fullName, u_string exeName, u_string args, u_string prefix) {
  zolt::start_pace pace;
  for (;;) {
    if (!u_file_exists(fullName)) {
      ZLOGI(800, "%s N\xe3o existe", fullName.c_str());
      zolt::keeper_state::note_missing({exeName.str(), args.str()}, 2000);
      u_delay_ms(2000);
      return;
    }
    if (!sSystem::IsExecutable(fullName.c_str())) {
      ZLOGI(805, "%s N\xe3o \xe9 execut\xe1vel", fullName.c_str());
      zolt::keeper_state::note_not_executable({exeName.str(), args.str()}, 2000);
      u_delay_ms(2000);
      return;
    }
    u_string command = prefix.empty() ? fullName : prefix + " " + fullName;
    if (!args.empty()) command += u_string(" ") + args;
    ZLOGI(820, "RODANDO?: exeName : %s FullName: %s Args    : %s cmdline : %s", exeName.c_str(),
          fullName.c_str(), args.c_str(), command.c_str());
    // A job without arguments is never taken as running: it is started again
    // as soon as its command ends.
    const int found = sSystem::FindProcess(exeName.c_str(), args.c_str());
    bool running =
        found != 0 && !args.empty() && sSystem::FindProcessByCommandLine(args.c_str()) != 0;
    if (running) {
      ZLOGI(833, "JA ESTA RODANDO: %s %s", exeName.c_str(), command.c_str());
      zolt::keeper_state::note_elsewhere({exeName.str(), args.str()}, found, 5000);
      u_sleep_ms(5000);
    } else {
      ZLOGI(840, "EXECUTANDO: %s %s", exeName.c_str(), command.c_str());
      pace.started();
      zolt::proc::run_program({exeName.str(), args.str()}, command.c_str());
      u_sleep_ms(500);
      // A program that ended at once (or went to the background and died
      // there) is not started again before the floor: at 500 ms its starts
      // would cost a few percent of a core for as long as it fails.
      if (pace.wait_left() > 0)
        zolt::keeper_state::note_paced({exeName.str(), args.str()}, pace.wait_left());
      u_sleep_ms(pace.wait_left());
    }
  }
}

void sSystem::StartLooping(const u_string& fullName, const u_string& exeName,
                           const u_string& args, const u_string& prefix) {
  zolt::start_thread_retrying(exeName.c_str(), [fullName, exeName, args, prefix] {
    for (;;) _ExecuteLooping2(fullName, exeName, args, prefix);
  });
  u_sleep_ms(500);
}

}  // namespace ZOLT
