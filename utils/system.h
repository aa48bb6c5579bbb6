// ZOLT::sSystem: the process-wide System object (application name, argument
// list, debug switches, decimal separator, hardware model) and the static
// process functions.
//
// One class, defined in several files of the layers below and beside it;
// each group below names its file:
//   the object, its arguments and the thread name   utils/system.cpp
//   Initialize (the framework start-up)             hal/system_initialize.cpp
//   Exit                                            utils/proc/exit.cpp
//   the process table and KillAll                   utils/proc/find.cpp
//   CheckExecute                                    utils/proc/check_execute.cpp
//   StartLooping and _ExecuteLooping2               utils/proc/looping.cpp
// Initialize is the one member a layer above utils/ defines: it starts the
// hardware layer, which utils/ never calls; a program linked without hal/
// must not call it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "utils/string.h"

namespace zolt::proc {
class scan_notes;
}

namespace ZOLT {

class sSystem {
 public:
  // ---- utils/system.cpp ----
  // Runs before main: takes the locale from the environment and decides the
  // decimal separator from how it prints 1234.56.
  sSystem();

  // ---- hal/system_initialize.cpp ----
  // The start of every program of the suite: records the name and arguments,
  // sets the debug switches, ignores SIGPIPE, runs the framework start-up
  // once per process and, in debug mode, prints the system dump.
  void Initialize(int argc, char** argv, const char* appName);

  // ---- utils/system.cpp ----
  // Records the command line (argv[0] included) and sets the three debug
  // flags from it (letter case ignored). Part of Initialize.
  void SetArgs(int argc, const char* const* argv);  // argv may be null
  const std::vector<u_string>& Args() const { return args_; }

  // True when some argument equals `arg` exactly (case-sensitive, whole
  // argument, the program's own name included).
  static bool HasArg(const char* arg);

  // "." or ",": what the locale prints between the units and the decimals.
  const u_string& DecimalSeparator() const { return decimal_separator_; }

  // The fixed-format block naming the application and its paths.
  u_string GetSystemDump() const;
  // ---- utils/proc/exit.cpp ----
  // Ends the process with `code`; with a non-zero code and not quiet, first
  // prints the output of seven diagnostics commands. Does not return.
  [[noreturn]] void Exit(int code, const char* functionName, bool quiet);

  // ---- utils/system.cpp ----
  // Names the calling thread (the kernel keeps 15 characters); null is ignored.
  static void SetThreadName(const char* name);

  // ---- utils/proc/find.cpp ----
  // Process table. The look-ups return the id of a
  // matching process, 0 when none matches, -1 (after a "can't open /proc: ..."
  // line on stderr) when /proc does not open. The process the calling thread
  // found for the same look-up the last time is the answer while it still
  // matches; otherwise the first match in /proc listing order.
  // Name mode (`args` null): the upper-cased base name of the task name, or
  // of the program path, contains the upper-cased `name`, and is not the name
  // of another program the daemon keeps (utils/proc/kept_names.h). Argument
  // mode: the command line, blanks between its arguments, contains `name` +
  // " " + `args`. Who counts (utils/proc/table.h): a process that is alive
  // (no zombie) and root's, or that runs the very file `exe` (the program the
  // caller would start; null: root's processes only). A process passed over,
  // or whose command line did not come in time, is one warning record.
  static int FindProcess(const char* name, const char* args, const char* exe);
  static int FindProcess(const char* name, const char* args = nullptr);  // exe null
  // The normalised command line (see zolt::proc::normalise) contains the
  // normalised `text`; with `name`, only processes whose task name could be
  // that program's are read (comm_could_match).
  static int FindProcessByCommandLine(const char* text, const char* name, const char* exe);
  static int FindProcessByCommandLine(const char* text);  // no name, exe null
  // killall, killall -9, then kill -9 of pidof's ids for `name`, as one shell
  // script; returns the shell's wait status (-1 for a name too long to fit).
  static int KillAll(const char* name);
  // 1 when stat succeeds and the owner-execute bit is set, else 0.
  static int IsExecutable(const char* path);
  // Every process FindProcess(name, args, exe) would accept, in /proc order;
  // empty when none does or /proc does not open.
  static std::vector<long> FindAllProcesses(const char* name, const char* args = nullptr,
                                            const char* exe = nullptr);
  // One look-up of FindAllProcessesOfEach: an empty args is name mode; an
  // empty exe, root's processes only.
  struct ProgramLookup {
    std::string name, args, exe;
    bool exe_alone = false;  // a process running exe counts whatever its name
  };
  // FindAllProcesses for every look-up at once, in one pass over /proc:
  // result[i] holds the matches of lookups[i]. What was passed over or could
  // not be read is told to `notes` (query index i), and is no record.
  static std::vector<std::vector<long>> FindAllProcessesOfEach(
      const std::vector<ProgramLookup>& lookups, zolt::proc::scan_notes* notes = nullptr);

  // ---- utils/proc/looping.cpp ----
  // Starts a detached thread that keeps `fullName` running with `args`
  // (_ExecuteLooping2 over and over), waits 500 ms and returns.
  static void StartLooping(const u_string& fullName, const u_string& exeName, const u_string& args,
                           const u_string& prefix);

  // ---- the object's data: set by SetArgs and Initialize ----
  u_string AppName;
  bool Debug = false;     // "-debug", any letter case
  bool TcpDebug = false;  // "-tcp-debug", any letter case
  bool SysDebug = false;  // "-sys-debug", any letter case
  int ModelCode = 0;      // the board id found at start-up

 private:
  std::vector<u_string> args_;
  u_string decimal_separator_;
};

// (utils/proc/looping.cpp) One cycle of the looping executor: returns only when `fullName` is missing
// or not executable (after 2 s); otherwise runs it, or waits while a copy with
// the same arguments runs, for ever.
void _ExecuteLooping2(u_string fullName, u_string exeName, u_string args, u_string prefix);

}  // namespace ZOLT

extern ZOLT::sSystem System;
