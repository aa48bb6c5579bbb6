// Command execution through the shell seam (ZOLT::sConsole's command
// functions): with or without collecting the output.
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "utils/console.h"
#include "utils/log/logger.h"
#include "utils/proc/shell.h"

namespace ZOLT {

namespace {

constexpr const char* kExecuteExFn =
    "static u_string ZOLT::sConsole::ExecuteCommand_Ex(u_string, int&, bool)";
// The pieces the output is echoed in: a line, or as much of a longer one as
// one read of a line takes (32751 characters).
constexpr size_t kLine = 32751;

// Keeps the last `tail` bytes of what is appended. The front is cut only
// once the text has grown to twice that, so each byte is moved about once.
void append_keeping_tail(u_string& output, const char* text, size_t n, size_t tail) {
  output.append(text, n);
  if (output.length() < 2 * tail) return;
  output = u_string(output.c_str() + (output.length() - tail), tail);
}

// What ExecuteCommand_Ex keeps of the output, and the echo, line by line.
class collected_output : public zolt::command_output {
 public:
  collected_output(bool echo, sConsole::Output kept) : echo_(echo), kept_(kept) {}

  void take(const char* data, size_t n) override {
    if (kept_ == sConsole::Output::Tail)
      append_keeping_tail(text_, data, n, sConsole::kCommandOutputTail);
    if (!echo_) return;
    while (n > 0) {
      const char* end = static_cast<const char*>(std::memchr(data, '\n', n));
      size_t piece = end ? static_cast<size_t>(end - data) + 1 : n;
      piece = std::min(piece, kLine - line_.size());
      line_.append(data, piece);
      data += piece;
      n -= piece;
      if (line_.back() == '\n' || line_.size() == kLine) echo_line();
    }
  }

  // The output ended: the last line without a line end is echoed too; the
  // text kept.
  u_string finish() {
    if (!line_.empty()) echo_line();
    if (text_.length() > sConsole::kCommandOutputTail)
      return u_string(text_.c_str() + (text_.length() - sConsole::kCommandOutputTail),
                      sConsole::kCommandOutputTail);
    return text_;
  }

 private:
  void echo_line() {
    sConsole::Write(u_string(line_.data(), line_.size()));
    line_.clear();
  }

  const bool echo_;
  const sConsole::Output kept_;
  u_string text_;
  std::string line_;
};

}  // namespace

int sConsole::ExecuteCommand(const char* cmd, const char* args) {
  u_string line(cmd);
  if (args) line += u_string(" ") + args;
  return zolt::shell().run(line.c_str());
}

u_string sConsole::ExecuteCommand_Ex(u_string cmd, int& status, bool echo) {
  return ExecuteCommand_Ex(std::move(cmd), status, echo, Output::Tail, zolt::kCommandDeadlineMs);
}

u_string sConsole::ExecuteCommand_Ex(u_string cmd, int& status, bool echo, Output kept) {
  return ExecuteCommand_Ex(std::move(cmd), status, echo, kept, zolt::kCommandDeadlineMs);
}

u_string sConsole::ExecuteCommand_Ex(u_string cmd, int& status, bool echo, Output kept,
                                     int64_t limit_ms) {
  status = 0;
  signal(SIGPIPE, SIG_IGN);
  collected_output output(echo, kept);
  // the command's pid is the shell's to wait for: the read and the wait end
  // at its deadline
  const int rc = zolt::shell().run_bounded(cmd.c_str(), limit_ms, &output);
  if (rc == -1) {
    ZLOG_FN(zolt::sev_error, kExecuteExFn, 450, "fd: %d", 0);
    status = 1;
    return u_string();
  }
  status = rc;
  return output.finish();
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
