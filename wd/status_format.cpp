// The status view's two forms: a table for operators, JSON for tools.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "wd/status.h"

namespace zolt {

namespace {

// Picks the unit by whole seconds but keeps tenths below a minute, e.g. 59.9 gives "59.9s", 125
// gives "2m05s", 3725 gives "1h02m" and 90061 gives "1d01h"; a negative uptime, which
// process_uptime returns when /proc does not say, prints "?".
std::string uptime_text(double s) {
  if (s < 0) return "?";
  char out[32];
  const long whole = static_cast<long>(s);
  if (whole < 60)
    std::snprintf(out, sizeof out, "%.1fs", s);
  else if (whole < 3600)
    std::snprintf(out, sizeof out, "%ldm%02lds", whole / 60, whole % 60);
  else if (whole < 86400)
    std::snprintf(out, sizeof out, "%ldh%02ldm", whole / 3600, whole / 60 % 60);
  else
    std::snprintf(out, sizeof out, "%ldd%02ldh", whole / 86400, whole / 3600 % 24);
  return out;
}

// Joins each process as "pid (uptime)", e.g. "123 (41m00s), 456 (?) [daemon]", marking those
// counted on the daemon's word; "-" keeps an empty column visible.
std::string processes_text(const std::vector<status_process>& ps) {
  if (ps.empty()) return "-";
  std::string text;
  for (const status_process& p : ps) {
    if (!text.empty()) text += ", ";
    text += std::to_string(p.pid) + " (" + uptime_text(p.uptime_s) + ")";
    if (p.by_daemon) text += " [daemon]";
  }
  return text;
}

// The notes under the table: what the look-up passed over, and the
// processes it could not read. Empty when there are none.
std::string notes_text(const status_report& r) {
  // Returns lines that are appended straight after the table, each starting with a label padded to
  // the width of the deployment lines that follow.
  std::string out;
  for (const status_program& p : r.programs)
    for (const status_passed& s : p.passed_over)
      out += "passed over:    " + p.name + ": pid " + std::to_string(s.pid) + " of " + s.user +
             " (\"" + s.name + "\"): " +
             (s.unverified ? "another user's; its executable cannot be read without root"
                           : "not root's and not the program's executable") +
             "\n";
  // Each pid appears once here because view_notes skips duplicates as it collects them.
  for (long pid : r.unreadable)
    out += "not read:       pid " + std::to_string(pid) +
           ": its command line did not come in time; skipped\n";
  // Both flags are gathered over every row first, so each legend line below is written at most
  // once however many rows need it.
  bool by_daemon = false, unknown = false;
  for (const status_program& p : r.programs) {
    for (const status_process& q : p.processes) by_daemon = by_daemon || q.by_daemon;
    unknown = unknown || p.state == "unknown";
  }
  // When processes are hidden, that explanation covers every [daemon] mark, so the narrower one
  // about unreadable executables is not added as well.
  if (r.processes_hidden)
    out += "[daemon]:       counted as the daemon decided; this view cannot see other users' "
           "processes (" + r.hidden_detail + ")\n";
  else if (by_daemon)
    out += "[daemon]:       counted as the daemon decided; this view cannot check another user's executable\n";
  if (unknown)
    out += "unknown:        not seen by this view, and the daemon's book does not say whether it runs\n";
  return out;
}

// Always an array, empty when nothing was passed over, so JSON readers need not test for null.
nlohmann::json passed_json(const std::vector<status_passed>& passed) {
  nlohmann::json out = nlohmann::json::array();
  for (const status_passed& s : passed)
    out.push_back({{"pid", s.pid}, {"uid", s.uid}, {"user", s.user}, {"name", s.name},
                   {"unverified", s.unverified}});
  return out;
}

// A length of time: tenths under 10 s when asked for, then whole seconds,
// minutes, hours and minutes, days and hours.
std::string duration_text(double s, bool tenths) {
  char out[32];
  const long whole = s < 0 ? 0 : static_cast<long>(s);
  // The 9.95 bound keeps %.1f from rounding up to "10.0s": 9.94 prints "9.9s", while 9.96 falls
  // through to whole seconds and prints "9s". Negative lengths print as zero.
  if (tenths && s < 9.95)
    std::snprintf(out, sizeof out, "%.1fs", s < 0 ? 0.0 : s);
  else if (whole < 60)
    std::snprintf(out, sizeof out, "%lds", whole);
  else if (whole < 3600)
    std::snprintf(out, sizeof out, "%ldm", whole / 60);
  else if (whole < 86400)
    std::snprintf(out, sizeof out, "%ldh%02ldm", whole / 3600, whole / 60 % 60);
  else
    std::snprintf(out, sizeof out, "%ldd%02ldh", whole / 86400, whole / 3600 % 24);
  return out;
}

// "exit 3 after 0.3s, 2s ago", "signal 9 (KILL) after 41m, 5s ago"
std::string last_end_text(const status_program& p) {
  // "?" means the history could not be read; "-" means it was read and the program has not ended
  // since the daemon started.
  if (!p.history_known) return "?";
  if (!p.ended) return "-";
  const status_end& e = p.last_end;
  std::string how;
  // An exit code is tested first, so a record with both an exit code and a signal shows the exit;
  // with neither, the program could not be started.
  if (e.exit_code >= 0) {
    how = "exit " + std::to_string(e.exit_code) + " after " + duration_text(e.ran_s, true);
  } else if (e.signal > 0) {
    // glibc's sigabbrev_np gives the name without its "SIG" prefix, or null for a number it does
    // not know, in which case only the number is shown.
    const char* abbrev = sigabbrev_np(e.signal);
    how = "signal " + std::to_string(e.signal) + (abbrev ? std::string(" (") + abbrev + ")" : "") +
          " after " + duration_text(e.ran_s, true);
  } else {
    how = "not started";
  }
  // The time since the end is shown in whole units, e.g. "exit 3 after 0.3s, 2s ago".
  return how + ", " + duration_text(e.ago_s, false) + " ago";
}

// "14 (12)": since the daemon started, and in the last 10 minutes.
std::string starts_text(const status_program& p) {
  // With history, e.g. 14 starts, 12 of them in the last 10 minutes and flapping set, this gives
  // "14 (12) flapping".
  if (!p.history_known) return "?";
  return std::to_string(p.starts) + " (" + std::to_string(p.starts_10min) + ")" +
         (p.flapping ? " flapping" : "");
}

nlohmann::json keeper_json(const status_program& p) {
  const status_keeper& k = p.keeper;
  // Null both when the history is unreadable and when it does not name this program's keeper.
  if (!p.history_known || !k.known) return nullptr;
  // A pid of 0 or less and an empty `where` become null; the time to the next step is rounded to
  // tenths, so 0.64 s gives 0.6.
  return {{"state", k.state},
          {"pid", k.pid > 0 ? nlohmann::json(k.pid) : nlohmann::json()},
          {"since", k.since},
          {"next", k.has_next ? nlohmann::json(std::round(k.next_s * 10) / 10) : nlohmann::json()},
          {"where", k.where.empty() ? nlohmann::json() : nlohmann::json(k.where)}};
}

// The keepers' line: how many the daemon watches, and the stuck ones that
// keep no program of the table.
std::string keepers_text(const status_report& r) {
  // Watched and stuck counts come only from a history read as "ok"; otherwise both are unknown,
  // not zero.
  if (r.history_state != "ok") return "?";
  std::string text = std::to_string(r.keepers_watched) + " watched, " +
                     (r.keepers_stuck == 0 ? std::string("none stuck")
                                           : std::to_string(r.keepers_stuck) + " STUCK");
  for (const status_stuck& s : r.other_stuck)
    text += "; " + s.keeper + " STUCK since " + s.since + " (" + s.where + ")";
  return text;
}

nlohmann::json keepers_json(const status_report& r) {
  if (r.history_state != "ok") return nullptr;
  nlohmann::json others = nlohmann::json::array();
  for (const status_stuck& s : r.other_stuck)
    others.push_back({{"keeper", s.keeper}, {"where", s.where}, {"since", s.since}});
  return {{"watched", r.keepers_watched}, {"stuck", r.keepers_stuck}, {"stuck_without_program", others}};
}

nlohmann::json last_end_json(const status_program& p) {
  if (!p.history_known || !p.ended) return nullptr;
  const status_end& e = p.last_end;
  // ran_s is rounded to milliseconds; exit_code and signal are null when absent, so both null
  // means the program could not be started.
  return {{"time", e.time},
          {"ran_s", std::round(e.ran_s * 1000) / 1000},
          {"exit_code", e.exit_code >= 0 ? nlohmann::json(e.exit_code) : nlohmann::json()},
          {"signal", e.signal > 0 ? nlohmann::json(e.signal) : nlohmann::json()}};
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }
// The leading space lets the mark be appended directly after a value.
const char* default_mark(bool is_default) { return is_default ? " (default)" : ""; }

nlohmann::json processes_json(const std::vector<status_process>& ps) {
  nlohmann::json out = nlohmann::json::array();
  for (const status_process& p : ps)
    out.push_back({{"pid", p.pid},
                   {"uptime_s", p.uptime_s < 0 ? nlohmann::json() : nlohmann::json(std::round(p.uptime_s * 1000) / 1000)},
                   {"by_daemon", p.by_daemon}});
  return out;
}

// The history line: whose it is, or why the starts and ends are not shown.
std::string history_text(const status_report& r) {
  if (r.history_state == "ok") return "kept by the supervisor, " + std::to_string(r.history_pid);
  // Any state other than "ok" leaves every row's starts and last end unknown; the detail says what
  // was wrong with the file.
  return r.history_state + " - starts and ends unknown (" + r.history_detail + ")";
}

}  // namespace

std::string keeper_state_text(const status_keeper& k) {
  // The checks run in order: stuck first, then running and elsewhere with their pid when one is
  // known, then a waiting state with its countdown; a state with no next step is printed as it
  // stands.
  if (!k.known) return "?";
  if (k.state == "stuck") return "STUCK since " + k.since + " (" + k.where + ")";
  if (k.state == "running")
    return "up " + duration_text(k.for_s, false) + (k.pid > 0 ? " pid " + std::to_string(k.pid) : "");
  if (k.state == "elsewhere") return k.pid > 0 ? "elsewhere pid " + std::to_string(k.pid) : "elsewhere";
  if (!k.has_next) return k.state;
  // Only a paced keeper's next step is a start; for the other waiting states it is the next look,
  // e.g. "missing, next look in 12s".
  const char* what = k.state == "paced" ? ", next start in " : ", next look in ";
  return k.state + what + duration_text(k.next_s, true);
}

std::string format_status_table(const status_report& r) {
  std::string out;
  char line[1024];
  // Header and rows share one format so the columns line up; the widths are minimums, and a longer
  // value pushes the later columns right.
  std::snprintf(line, sizeof line, "%-26s %-15s %-24s %-18s %-36s %-28s %s\n", "PROGRAM",
                "FOUND", "PIDS (UPTIME)", "STARTS (10 MIN)", "LAST END", "STATE", "PATH");
  out += line;
  for (const status_program& p : r.programs) {
    std::string where = p.path + (p.args.empty() ? "" : " " + p.args);
    // a row left off has its reason for a state
    const std::string state = !p.off.empty()       ? p.off
                              : !p.history_known   ? "?"
                              : p.keeper.known     ? keeper_state_text(p.keeper)
                                                   : "-";
    // "*": a process with its name was passed over (see the notes below)
    const std::string found = p.state + (p.passed_over.empty() ? "" : "*");
    std::snprintf(line, sizeof line, "%-26s %-15s %-24s %-18s %-36s %-28s %s\n", p.name.c_str(),
                  found.c_str(), processes_text(p.processes).c_str(), starts_text(p).c_str(),
                  last_end_text(p).c_str(), state.c_str(), where.c_str());
    out += line;
  }
  out += "\n";
  out += notes_text(r);
  out += "deployment:     " + r.server_type + default_mark(r.server_type_default) + "\n";
  out += std::string("cloud flags:    cloud_gatrel_server=") + yes_no(r.cloud_gatrel_server) +
         default_mark(r.cloud_gatrel_server_default) + " cloud_lumar=" + yes_no(r.cloud_lumar) +
         default_mark(r.cloud_lumar_default) + " cloud_okalo=" + yes_no(r.cloud_okalo) +
         default_mark(r.cloud_okalo_default) + "\n";
  out += std::string("provisioning:   ") + (r.provisioning_present ? "present" : "absent");
  if (!r.settings_fault.empty()) out += " - not usable, defaults shown: " + r.settings_fault;
  out += "\n";
  std::string ports;
  for (int port : r.ladder_ports) ports += (ports.empty() ? "" : ", ") + std::to_string(port);
  // Memory is shown in GiB, e.g. 8589934592 bytes gives "8.0 GiB"; the ports label is added only
  // in haproxy mode.
  std::snprintf(line, sizeof line, "haproxy mode:   %s\nmemory:         %.1f GiB%s%s\n",
                yes_no(r.haproxy_mode), static_cast<double>(r.memory_bytes) / (1ULL << 30),
                r.haproxy_mode ? ", web server instances on ports " : "", ports.c_str());
  out += line;
  // a view that cannot see other users' processes cannot tell a supervisor
  // that runs without a usable history file from none
  const std::string none =
      r.processes_hidden ? "not seen (this view cannot see other users' processes)" : "not running";
  out += "supervisor:     " +
         (r.supervisor.empty() ? none : "running, " + processes_text(r.supervisor)) + "\n";
  out += std::string("vpn entry:      ") + (r.vpn_entry ? "present" : "absent") + "\n";
  out += "history:        " + history_text(r) + "\n";
  out += "keepers:        " + keepers_text(r) + "\n";
  return out;
}

nlohmann::json status_json(const status_report& r) {
  nlohmann::json programs = nlohmann::json::array();
  // Values that are absent become JSON null instead of dropping the key, so every row carries the
  // same keys; starts, starts_10min and flapping are null while the history is unknown.
  for (const status_program& p : r.programs)
    programs.push_back({{"name", p.name},
                        {"path", p.path},
                        {"args", p.args},
                        {"state", p.state},
                        {"off", p.off.empty() ? nlohmann::json() : nlohmann::json(p.off)},
                        {"processes", processes_json(p.processes)},
                        {"passed_over", passed_json(p.passed_over)},
                        {"starts", p.history_known ? nlohmann::json(p.starts) : nlohmann::json()},
                        {"starts_10min", p.history_known ? nlohmann::json(p.starts_10min) : nlohmann::json()},
                        {"flapping", p.history_known ? nlohmann::json(p.flapping) : nlohmann::json()},
                        {"last_end", last_end_json(p)},
                        {"keeper", keeper_json(p)}});
  // The deployment settings nest the default flags under "defaults", mirroring the " (default)"
  // marks of the table.
  return {{"programs", programs},
          {"deployment",
           {{"server_type", r.server_type},
            {"cloud_gatrel_server", r.cloud_gatrel_server},
            {"cloud_lumar", r.cloud_lumar},
            {"cloud_okalo", r.cloud_okalo},
            {"defaults",
             {{"server_type", r.server_type_default},
              {"cloud_gatrel_server", r.cloud_gatrel_server_default},
              {"cloud_lumar", r.cloud_lumar_default},
              {"cloud_okalo", r.cloud_okalo_default}}},
            {"provisioning_present", r.provisioning_present},
            {"fault", r.settings_fault.empty() ? nlohmann::json() : nlohmann::json(r.settings_fault)}}},
          {"haproxy_mode", r.haproxy_mode},
          {"memory_bytes", r.memory_bytes},
          {"ladder_ports", r.ladder_ports},
          {"supervisor", processes_json(r.supervisor)},
          {"unreadable_pids", r.unreadable},
          {"vpn_entry", r.vpn_entry},
          {"history",
           {{"state", r.history_state},
            {"detail", r.history_detail.empty() ? nlohmann::json() : nlohmann::json(r.history_detail)},
            {"pid", r.history_pid > 0 ? nlohmann::json(r.history_pid) : nlohmann::json()}}},
          {"keepers", keepers_json(r)},
          {"view",
           {{"processes_hidden", r.processes_hidden},
            {"detail", r.hidden_detail.empty() ? nlohmann::json() : nlohmann::json(r.hidden_detail)}}}};
}

int run_status(const char* argv0, bool json) {
  const status_report report = collect_status(argv0);
  // JSON is indented by two spaces and given a trailing newline, matching the table, which already
  // ends in one.
  const std::string text = json ? status_json(report).dump(2) + "\n" : format_status_table(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // Returns 0 whatever the report holds: faults, hidden processes and missing history are reported
  // in the output, not in the exit status.
  return 0;
}

}  // namespace zolt
