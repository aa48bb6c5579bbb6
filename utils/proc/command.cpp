// Command execution through the shell seam (ZOLT::sConsole's command
// functions): with or without collecting the output.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "utils/console.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/shell.h"

namespace ZOLT {

int sConsole::ExecuteCommand(const char* cmd, const char* args) {
  u_string line(cmd);
  if (args) line += u_string(" ") + args;
  return zolt::shell().run(line.c_str());
}

u_string sConsole::ExecuteCommand_Ex(u_string cmd, int& status, bool echo) {
  constexpr size_t kBuffer = 32768;
  constexpr int kLine = 32752;  // fgets reads at most 32751 characters
  std::unique_ptr<char[]> buffer(new char[kBuffer]());
  status = 0;
  signal(SIGPIPE, SIG_IGN);
  FILE* pipe = zolt::shell().open_pipe(cmd.c_str(), "r");
  if (!pipe) {
    ZLOGE(450, "fd: %d", 0);
    status = 1;
    return u_string();
  }
  u_string output;
  for (;;) {
    std::memset(buffer.get(), 0, kBuffer);
    // A code left over from an earlier call on this thread must not end the
    // collection: judge only what this read sets.
    errno = 0;
    char* line = std::fgets(buffer.get(), kLine, pipe);
    int error = errno;
    if (line) {
      if (echo) Write(u_string(line));
      output += line;
    }
    // the same error classes end a socket read and a pipe read
    if (!line || zolt::read_error_gives_up(error)) break;
  }
  status = zolt::shell().close_pipe(pipe);
  return output;
}

u_string sConsole::ExecuteCommand_Ex(const u_string& cmd) {
  int status = 0;
  return ExecuteCommand_Ex(cmd, status, false);
}

u_string sConsole::ExecuteCommand_Ex(const char* cmd, bool echo) {
  int status = 0;
  return ExecuteCommand_Ex(u_string(cmd), status, echo);
}

}  // namespace ZOLT
