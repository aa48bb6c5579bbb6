// log_init(): the daemon's log set-up, done once at start-up.
#include "utils/log/init.h"

#include "utils/paths.h"
#include "utils/system.h"

namespace zolt {

std::string log_file_name(const char* log_dir) {
  char name[1024];
  std::snprintf(name, sizeof name, "%s/zolt-wd.log", log_dir != nullptr ? log_dir : "");
  return name;
}

void log_start(log_setup* s, const char* log_dir, FILE* console_out) {
  s->file_name = log_file_name(log_dir);
  s->file.reset(new rolling_file_sink(s->file_name.c_str(), kLogFileMaxSize, kLogFileMaxCount));
  s->log.set_max_severity(sev_verbose);
  s->log.add_sink(s->file.get());
  if (ZOLT::sSystem::HasArg("-debug") || ZOLT::sSystem::HasArg("-console")) {
    s->console.reset(new console_sink(console_out));
    s->log.add_sink(s->console.get());
    s->log.set_max_severity(sev_verbose);
  }
  install_log_instance(&s->log);
  // Operators know this record by its function text and line.
  ZLOG_FN(sev_info, "void log_init()", 71, "Init. Log file: %s", s->file_name.c_str());
}

}  // namespace zolt

void log_init() {
  // Created once and never destroyed: threads log until the process ends.
  static zolt::log_setup* const setup = new zolt::log_setup;
  static bool done = false;
  if (done) return;
  done = true;
  zolt::log_start(setup, ZOLT::sPath::GetLogPath().c_str(), stdout);
}
