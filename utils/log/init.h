// The set-up behind log_init(), with the log directory and the console stream
// as parameters so tests can run it against a directory of their own.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "utils/log/console_sink.h"
#include "utils/log/logger.h"
#include "utils/log/rolling_file_sink.h"

namespace zolt {

constexpr size_t kLogFileMaxSize = 10485760;  // 10 MiB
constexpr int kLogFileMaxCount = 5;

// The logger and its sinks as log_init() builds them.
struct log_setup {
  std::string file_name;
  std::unique_ptr<rolling_file_sink> file;
  std::unique_ptr<console_sink> console;  // only with "-debug" or "-console"
  logger log{sev_verbose};
};

// The log file name made from the log directory with "%s/zolt-wd.log"; the
// directory already ends in "/", so the name holds "//" (harmless, and the
// name operators see in the first record).
std::string log_file_name(const char* log_dir);

// Fills `s` (file sink, then the console sink on `console_out` when the
// command line holds exactly "-debug" or "-console"), makes s->log logger
// instance 0 and writes the first record, "Init. Log file: " + file name.
// `s` must stay alive while it is instance 0.
void log_start(log_setup* s, const char* log_dir, FILE* console_out);

}  // namespace zolt
