// The one place the daemon hands commands to /bin/sh.
//
// Every program and command the daemon starts goes through zolt::shell(), so
// unit tests can install a recording shell and see the commands a keeper runs.
// The real shell hands plain program calls to /bin/sh in their exec form
// (below): no shell is left between the daemon and what it starts. A shell
// installed in its place sees the commands as the daemon composed them.
//
// Three kinds of waits, three calls:
//   - a kept program: spawn() and wait(), for as long as it lives;
//   - a command (systemctl, a kill script, a diagnostic): run_bounded(), with
//     a deadline, in a process group of its own that is ended at the deadline;
//   - the boot script: run(), for as long as it takes.
// Whatever the daemon itself ignores or blocks, everything started here
// starts with every signal at its default and none blocked.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zolt {

// Where a started program's standard output and error go.
enum class spawn_output {
  inherit,  // the daemon's own (as system(3) leaves them)
  discard,  // /dev/null: nothing is read, so nothing the program leaves
            // behind can hold the daemon
};

// The deadlines of the commands the daemon waits for (the README's table of
// commands lists who waits for each).
// Any command: none takes more than a moment on a sound machine.
constexpr int64_t kCommandDeadlineMs = 30000;
// systemctl hands the service manager a job (mask, disable, stop) and waits
// for its answer; the manager carries the job out whether its client waits or
// not, and the daemon looks at no answer. A manager that does not answer must
// not hold the start of every program: the run sequence and the nginx keeper
// (four calls before its first start) wait in systemctl before anything else.
constexpr int64_t kSystemctlDeadlineMs = 5000;
// The fatal exit's diagnostics: seven of them stand between a failure and the
// end of the process.
constexpr int64_t kDiagnosticDeadlineMs = 10000;
// "sc stop zolt-wd": the service control of the suite's other platform, which
// does nothing here (on Debian "sc" is a spreadsheet that waits on the
// terminal); stop-all does not wait for it longer.
constexpr int64_t kForeignCommandDeadlineMs = 5000;
// From SIGTERM to SIGKILL for a command past its deadline.
constexpr int64_t kCommandKillGraceMs = 3000;
// After SIGKILL, the longest wait to reap the command (a process in an
// uninterruptible sleep ends only when that sleep does: it is reaped later,
// utils/proc/child_wait.h's reap_later).
constexpr int64_t kCommandReapBoundMs = 1000;

// Takes a command's standard output as it comes, in pieces of any size.
class command_output {
 public:
  virtual void take(const char* data, size_t n) = 0;

 protected:
  ~command_output() = default;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // system(3): blocks until the command ends, however long it takes (the boot
  // script); returns its wait status, or -1 with errno when no process could
  // be started.
  virtual int run(const char* command) = 0;
  // A command the daemon waits for, with a deadline `limit_ms` from now. It
  // runs in a process group of its own; with `output`, its standard output
  // goes to a pipe, read (and handed to `output`) until its end or the
  // deadline, else it is the daemon's own. At the deadline its group gets
  // SIGTERM (and SIGCONT, so a stopped one hears it), then SIGKILL once the
  // command has ended or kCommandKillGraceMs have passed; it is reaped and
  // one error record names it and the deadline. Returns its wait status
  // (past the deadline, that of the signal that ended it: SIGKILL's too for
  // one that SIGKILL has not yet ended, which is reaped once it ends), or -1
  // with errno when nothing could be started. A shell that starts no process
  // has none to end: the default
  // is run(), so a recording shell sees the command.
  virtual int run_bounded(const char* command, int64_t limit_ms, command_output* output) {
    (void)limit_ms;
    (void)output;
    return run(command);
  }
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
};

// The text /bin/sh is given for `command`. A plain program call (leading
// NAME=value assignments allowed) gets "exec " before the program, so the
// shell replaces itself with it: the program is the caller's own child and its
// wait status (exit code or killing signal) is the program's own. Anything
// with shell syntax (lists, "&", pipes, redirections, expansions, several
// lines, quoted assignments) and the shell's own commands ("exit", "cd", ...)
// stay exactly as given. Null gives "".
std::string exec_form(const char* command);

// The words of `command` when the shell would only run them as they stand:
// a program named by its path (it holds a "/"), then its arguments, blanks
// between, and nothing the shell would read otherwise (no shell syntax, no
// quotes, no assignment, no pattern, "~" or "#"). Such a command is started
// without the shell in between (the shell's "exec" would give the same
// process); the shell is asked only when the system refuses that start. An
// empty result: the shell runs the command.
std::vector<std::string> direct_words(const char* command);

// The installed shell, or /bin/sh. Safe to call from any thread.
Shell& shell();
// Installs `s` for the whole process (nullptr restores /bin/sh); `s` must
// outlive its use.
void install_shell(Shell* s);

// A command the daemon waits for, its output the daemon's own (a kill script,
// systemctl): shell().run_bounded() without an output reader.
inline int run_command(const char* command, int64_t limit_ms = kCommandDeadlineMs) {
  return shell().run_bounded(command, limit_ms, nullptr);
}

// Installs a shell for the lifetime of the scope, then restores /bin/sh.
class ScopedShell {
 public:
  explicit ScopedShell(Shell& s) { install_shell(&s); }
  ~ScopedShell() { install_shell(nullptr); }
  ScopedShell(const ScopedShell&) = delete;
  ScopedShell& operator=(const ScopedShell&) = delete;
};

}  // namespace zolt
