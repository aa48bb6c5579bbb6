// The one place the daemon hands commands to /bin/sh.
//
// Every system() and popen() of the daemon goes through zolt::shell(), so unit
// tests can install a recording shell and see the commands a keeper runs. The
// real shell hands plain program calls to /bin/sh in their exec form (below):
// no shell is left between the daemon and what it starts. A shell installed
// in its place sees the commands as the daemon composed them.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>

namespace zolt {

// Where a started program's standard output and error go.
enum class spawn_output {
  inherit,  // the daemon's own (as system(3) leaves them)
  discard,  // /dev/null: nothing is read, so nothing the program leaves
            // behind can hold the daemon
};

class Shell {
 public:
  virtual ~Shell() = default;
  // system(3): blocks until the command ends; returns its wait status, or -1
  // with errno when no process could be started.
  virtual int run(const char* command) = 0;
  // Starts `command` without waiting for it: the child's pid, or -1 with
  // errno (fork or exec of the shell refused). Every child started here
  // must be waited for with wait().
  virtual long spawn(const char* command, spawn_output output) = 0;
  // Waits for a child that spawn() started: its wait status, or -1 with errno.
  virtual int wait(long pid) = 0;
  // kill(2): sends `sig` to process `pid` (a child spawn() started and wait()
  // has not yet returned for, or a process the caller has just found in the
  // process table). 0, or -1 with errno. A shell that starts no processes
  // has none to signal.
  virtual int signal(long pid, int sig) {
    (void)pid;
    (void)sig;
    errno = ESRCH;
    return -1;
  }
  // popen(3)/pclose(3). `mode` is "r" or "w"; the real shell keeps the
  // daemon's end of the pipe close-on-exec.
  virtual FILE* open_pipe(const char* command, const char* mode) = 0;
  virtual int close_pipe(FILE* pipe) = 0;
};

// The text /bin/sh is given for `command`. A plain program call (leading
// NAME=value assignments allowed) gets "exec " before the program, so the
// shell replaces itself with it: the program is the caller's own child and its
// wait status (exit code or killing signal) is the program's own. Anything
// with shell syntax (lists, "&", pipes, redirections, expansions, several
// lines, quoted assignments) and the shell's own commands ("exit", "cd", ...)
// stay exactly as given. Null gives "".
std::string exec_form(const char* command);

// The installed shell, or /bin/sh. Safe to call from any thread.
Shell& shell();
// Installs `s` for the whole process (nullptr restores /bin/sh); `s` must
// outlive its use.
void install_shell(Shell* s);

// Installs a shell for the lifetime of the scope, then restores /bin/sh.
class ScopedShell {
 public:
  explicit ScopedShell(Shell& s) { install_shell(&s); }
  ~ScopedShell() { install_shell(nullptr); }
  ScopedShell(const ScopedShell&) = delete;
  ScopedShell& operator=(const ScopedShell&) = delete;
};

}  // namespace zolt
