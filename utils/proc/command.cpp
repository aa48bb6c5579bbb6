// Command execution through the shell seam (ZOLT::sConsole's command
// functions): with or without collecting the output.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "utils/console.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/keeper_state.h"
#include "utils/proc/shell.h"

namespace ZOLT {

namespace {

constexpr const char* kExecuteExFn =
    "static u_string ZOLT::sConsole::ExecuteCommand_Ex(u_string, int&, bool)";
constexpr size_t kBuffer = 32768;
constexpr int kLine = 32752;  // fgets reads at most 32751 characters

// Keeps the last `tail` bytes of what is appended. The front is cut only
// once the text has grown to twice that, so each byte is moved about once.
void append_keeping_tail(u_string& output, const char* text, size_t n, size_t tail) {
  output.append(text, n);
  if (output.length() < 2 * tail) return;
  output = u_string(output.c_str() + (output.length() - tail), tail);
}

// Without echo, output that is thrown away is drained in whole reads: no
// line is looked for, nothing is copied.
void drain(FILE* pipe, char* buffer) {
  const int fd = fileno(pipe);
  if (fd < 0) {  // a stream without a descriptor (a test's shell)
    while (std::fread(buffer, 1, kBuffer, pipe) > 0) {
    }
    return;
  }
  for (;;) {
    const ssize_t n = ::read(fd, buffer, kBuffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;  // end of output, or a read error (which ends fgets' loop too)
  }
}

}  // namespace

int sConsole::ExecuteCommand(const char* cmd, const char* args) {
  u_string line(cmd);
  if (args) line += u_string(" ") + args;
  return zolt::shell().run(line.c_str());
}

u_string sConsole::ExecuteCommand_Ex(u_string cmd, int& status, bool echo) {
  return ExecuteCommand_Ex(std::move(cmd), status, echo, Output::Tail);
}

u_string sConsole::ExecuteCommand_Ex(u_string cmd, int& status, bool echo, Output kept) {
  std::unique_ptr<char[]> buffer(new char[kBuffer]());
  status = 0;
  signal(SIGPIPE, SIG_IGN);
  FILE* pipe = zolt::shell().open_pipe(cmd.c_str(), "r");
  if (!pipe) {
    ZLOG_FN(zolt::sev_error, kExecuteExFn, 450, "fd: %d", 0);
    status = 1;
    return u_string();
  }
  // popen does not say the command's pid: a read of its output is a wait
  // whose end the watch cannot see, and is not judged
  zolt::keeper_state::wait_scope waiting("command", -1);
  u_string output;
  if (kept == Output::Nothing && !echo) {
    drain(pipe, buffer.get());
    status = zolt::shell().close_pipe(pipe);
    return output;
  }
  for (;;) {
    // fgets ends what it reads with a zero, so the buffer needs no clearing
    // between reads.
    // A code left over from an earlier call on this thread must not end the
    // collection: judge only what this read sets.
    errno = 0;
    char* line = std::fgets(buffer.get(), kLine, pipe);
    int error = errno;
    if (line) {
      const size_t n = std::strlen(line);
      if (echo) Write(u_string(line, n));
      if (kept == Output::Tail) append_keeping_tail(output, line, n, kCommandOutputTail);
    }
    // the same error classes end a socket read and a pipe read
    if (!line || zolt::read_error_gives_up(error)) break;
  }
  status = zolt::shell().close_pipe(pipe);
  if (output.length() > kCommandOutputTail)
    output = u_string(output.c_str() + (output.length() - kCommandOutputTail), kCommandOutputTail);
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
