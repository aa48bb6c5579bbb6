// System.Initialize: the first call of every program of the suite.
#include <signal.h>

#include "hal/framework_init.h"
#include "utils/console.h"
#include "utils/system.h"

namespace {
// _init runs while this differs from 0x55AA, which it sets first.
int g_init_marker = 0;
}  // namespace

namespace ZOLT {

void sSystem::Initialize(int argc, char** argv, const char* appName) {
  AppName = appName;
  SetArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  if (g_init_marker != 0x55AA) {
    g_init_marker = 0x55AA;
    _init(argc, argv);
  }
  if (Debug) sConsole::DebugPrint("%s", GetSystemDump().c_str());
}

}  // namespace ZOLT

namespace zolt {
void reset_framework_for_test() { g_init_marker = 0; }
}  // namespace zolt
