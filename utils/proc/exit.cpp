// The fatal exit: diagnostics of the machine's state, then the process ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "utils/console.h"
#include "utils/proc/shell.h"
#include "utils/system.h"

namespace ZOLT {

void sSystem::Exit(int code, const char* functionName, bool quiet) {
  if (code != 0 && !quiet) {
    // What a support engineer needs to see of a process that gave up: its
    // open files and sockets, memory, CPU, disks and USB devices.
    Debug = true;
    char lsof[64];
    std::snprintf(lsof, sizeof lsof, "lsof -p %d", static_cast<int>(getpid()));
    const char* const commands[] = {lsof,         "netstat -4lnp", "netstat -4np", "free -h",
                                    "mpstat -m", "iostat -m",     "lsusb"};
    for (const char* command : commands) {
      int status = 0;
      u_string output = sConsole::ExecuteCommand_Ex(command, status, false, sConsole::Output::Tail,
                                                    zolt::kDiagnosticDeadlineMs);
      sConsole::DebugPrint("\n\n%s\n%s\n", command, output.c_str());
    }
  }
  if (Debug)
    sConsole::Print("EXIT FROM FUNCTION: %s  CODE: %d\nPressione uma tecla para sair\n",
                    functionName, code);
  std::exit(code);
}

}  // namespace ZOLT
