// ZOLT::sConsole: console output and input, and running commands through the
// shell with or without collecting their output.
//
// Defined in two files of utils/; each group below names its file:
//   running commands                  utils/proc/command.cpp
//   console output and input          utils/console.cpp
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/string.h"

namespace ZOLT {

class sConsole {
 public:
  // ---- utils/proc/command.cpp ----
  // Runs `cmd` (then a blank and `args` when args is not null) through the
  // shell, waits for as long as it takes (the boot script), and returns the
  // raw wait status.
  static int ExecuteCommand(const char* cmd, const char* args = nullptr);

  // How much of a command's standard output ExecuteCommand_Ex keeps: the
  // last kCommandOutputTail bytes, or nothing for a caller that throws the
  // output away (a program that runs for days and writes all the while).
  enum class Output { Tail, Nothing };
  static constexpr size_t kCommandOutputTail = 64 * 1024;

  // Runs `cmd` and returns what it wrote to standard output (its last
  // kCommandOutputTail bytes); `status` gets the raw wait status, or 1 when
  // the command could not be started. With `echo`, each line is also printed
  // as it arrives. The command has 30 s (zolt::kCommandDeadlineMs) to end:
  // then it is ended, as the shell's run_bounded() says, and what it wrote
  // until then is returned with the status of its end.
  static u_string ExecuteCommand_Ex(u_string cmd, int& status, bool echo);
  // The same, keeping only what `kept` says: Output::Nothing reads the output
  // to its end (echoing it when asked) and returns an empty text.
  static u_string ExecuteCommand_Ex(u_string cmd, int& status, bool echo, Output kept);
  // The same with a deadline of `limit_ms` instead of 30 s.
  static u_string ExecuteCommand_Ex(u_string cmd, int& status, bool echo, Output kept,
                                    int64_t limit_ms);
  static u_string ExecuteCommand_Ex(const u_string& cmd);
  static u_string ExecuteCommand_Ex(const char* cmd, bool echo);

  // ---- utils/console.cpp ----
  // Prints only in debug mode. Short texts (up to 255 characters) go out as
  // formatted; longer ones are converted to UTF-8 when needed and end in "\r\n".
  static void DebugPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // Prints always, converted to UTF-8 when needed, without a line end.
  static void Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void Write(const u_string& text);
  // One line of standard input (at most 511 characters) without any "\n",
  // "\r" or "\t"; empty at end of input.
  static u_string ReadLine();
};

}  // namespace ZOLT
