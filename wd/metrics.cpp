// The status report as Prometheus metrics.
#include "wd/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "utils/file.h"
#include "utils/log/logger.h"

namespace zolt {

namespace {

// The program's labels: its name, and its arguments when another row has
// the same name (the instances of one program).
std::string labels(const status_report& r, const status_program& p) {
  size_t same_name = 0;
  for (const status_program& other : r.programs) same_name += other.name == p.name;
  std::string text = "program=\"" + metrics_label_value(p.name) + "\"";
  if (same_name > 1) text += ",args=\"" + metrics_label_value(p.args) + "\"";
  return text;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

void sample(std::string& out, const char* name, const std::string& label_text, double value) {
  out += name;
  if (!label_text.empty()) out += "{" + label_text + "}";
  out += " " + number(value) + "\n";
}

// One family with a sample for each program `has` a value for.
void per_program(std::string& out, const status_report& r, const char* name, const char* type,
                 const char* help, const std::function<bool(const status_program&, double*)>& has) {
  bool any = false;
  double value = 0;
  for (const status_program& p : r.programs) any = any || has(p, &value);
  if (!any) return;
  family(out, name, type, help);
  for (const status_program& p : r.programs)
    if (has(p, &value)) sample(out, name, labels(r, p), value);
}

// The program's state: "off" for a row the settings leave off; its keeper's
// when the daemon says it, else what /proc shows.
std::string state_of(const status_program& p) {
  if (!p.off.empty()) return p.state;  // "off"
  if (p.history_known && p.keeper.known) return p.keeper.state;
  return p.state;
}

}  // namespace

std::string metrics_label_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

namespace {

// The supervisor's own families: its start, the programs kept and running,
// stuck keepers, whether the view saw other users' processes.
void add_supervisor_families(std::string& out, const status_report& r) {
  const bool book = r.history_state == "ok";
  if (book && r.started_wall_us > 0) {
    family(out, "zolt_wd_start_time_seconds", "gauge",
           "When the supervisor started, in seconds since the epoch.");
    sample(out, "zolt_wd_start_time_seconds", "",
           static_cast<double>(r.started_wall_us / 1000) / 1000);
  }
  size_t kept = 0, running = 0;
  for (const status_program& p : r.programs) {
    if (!p.off.empty()) continue;
    ++kept;
    running += !p.processes.empty();
  }
  family(out, "zolt_wd_kept", "gauge", "Programs the supervisor keeps.");
  sample(out, "zolt_wd_kept", "", static_cast<double>(kept));
  family(out, "zolt_wd_running", "gauge", "Kept programs with a process running.");
  sample(out, "zolt_wd_running", "", static_cast<double>(running));
  if (book) {
    family(out, "zolt_wd_keepers_stuck", "gauge", "Keeper threads stuck in a wait.");
    sample(out, "zolt_wd_keepers_stuck", "", static_cast<double>(r.keepers_stuck));
  }
  family(out, "zolt_wd_processes_hidden", "gauge",
         "1 when /proc hides other users' processes from the view that made these figures: "
         "programs are counted as the supervisor's book says.");
  sample(out, "zolt_wd_processes_hidden", "", r.processes_hidden ? 1 : 0);
}

// A family a program: starts, up, state, how its last run ended, stuck,
// flapping, processes passed over.
void add_program_families(std::string& out, const status_report& r) {
  per_program(out, r, "zolt_wd_starts_total", "counter",
              "Starts of the program since the supervisor started.",
              [](const status_program& p, double* v) {
                *v = static_cast<double>(p.starts);
                return p.history_known;
              });
  // a program left off is not down, nor one this view could not see and
  // the daemon's book says nothing of: neither has a sample
  per_program(out, r, "zolt_wd_up", "gauge", "1 when a process of the program runs.",
              [](const status_program& p, double* v) {
                *v = p.processes.empty() ? 0 : 1;
                return p.off.empty() && p.state != "unknown";
              });
  family(out, "zolt_wd_state", "gauge",
         "The program's state (its keeper's, else what the process table shows); always 1.");
  for (const status_program& p : r.programs)
    sample(out, "zolt_wd_state",
           labels(r, p) + ",state=\"" + metrics_label_value(state_of(p)) + "\"", 1);
  per_program(out, r, "zolt_wd_last_exit_code", "gauge", "Exit code of the program's last run.",
              [](const status_program& p, double* v) {
                *v = p.last_end.exit_code;
                return p.history_known && p.ended && p.last_end.exit_code >= 0;
              });
  per_program(out, r, "zolt_wd_last_signal", "gauge", "Signal that ended the program's last run.",
              [](const status_program& p, double* v) {
                *v = p.last_end.signal;
                return p.history_known && p.ended && p.last_end.signal > 0;
              });
  per_program(out, r, "zolt_wd_last_end_time_seconds", "gauge",
              "When the program's last run ended, in seconds since the epoch.",
              [](const status_program& p, double* v) {
                *v = static_cast<double>(p.last_end_wall_us / 1000) / 1000;
                return p.history_known && p.ended;
              });
  per_program(out, r, "zolt_wd_stuck", "gauge", "1 while the program's keeper is stuck.",
              [](const status_program& p, double* v) {
                *v = p.keeper.known && p.keeper.state == "stuck" ? 1 : 0;
                return p.history_known;
              });
  per_program(out, r, "zolt_wd_flapping", "gauge",
              "1 when the program started more than 10 times in 10 minutes.",
              [](const status_program& p, double* v) {
                *v = p.flapping ? 1 : 0;
                return p.history_known;
              });
  per_program(out, r, "zolt_wd_passed_over", "gauge",
              "Processes with the program's name not counted: another user's, not its executable.",
              [](const status_program& p, double* v) {
                *v = static_cast<double>(p.passed_over.size());
                return !p.passed_over.empty();
              });
}

}  // namespace

std::string format_metrics(const status_report& r) {
  std::string out;
  add_supervisor_families(out, r);
  add_program_families(out, r);
  if (!r.unreadable.empty()) {
    family(out, "zolt_wd_process_unread", "gauge",
           "1 for a process whose command line did not come in time: skipped by the look-up.");
    for (long pid : r.unreadable)
      sample(out, "zolt_wd_process_unread", "pid=\"" + std::to_string(pid) + "\"", 1);
  }
  return out;
}

int run_metrics(const char* argv0) {
  const std::string text = format_metrics(collect_status(argv0));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int64_t metrics_heartbeat_ms() {
#ifdef ZOLT_METRICS_HEARTBEAT_QUICK
  return 5000;  // the test build's
#else
  return 5 * 60 * 1000;
#endif
}

int publish_metrics_file(const status_report& report) {
  // shared by the start-up write, the start-up watch and the main thread's
  // watch: one record when writes start failing, one when they work again
  static std::atomic<bool> failing{false};
  const int error = write_metrics_file(kTextfileDir, format_metrics(report));
  if (error == ENOENT) return error;  // no node exporter on this machine
  const bool was_failing = failing.exchange(error != 0);
  if (error != 0 && !was_failing)
    ZLOGE(__LINE__, "Falha ao gravar %s/%s: %s", kTextfileDir, kMetricsFileName,
          std::strerror(error));
  else if (error == 0 && was_failing)
    ZLOGI(__LINE__, "Gravado de novo: %s/%s", kTextfileDir, kMetricsFileName);
  return error;
}

int write_metrics_file(const char* dir, const std::string& text) {
  // The node exporter's folder is written as root: only a folder of root's
  // that no one else can write, opened without following a link, and the
  // file replaced inside it through that descriptor.
  unique_fd folder;
  if (const int error = open_root_only_dir(dir, false, &folder); error != 0) return error;
  // not *.prom while it is written: the collector reads only whole files
  const std::string temporary = std::string(kMetricsFileName) + ".tmp.writing";
  return replace_or_remove_at(folder.get(), kMetricsFileName, temporary.c_str(), text, 0644);
}

}  // namespace zolt
