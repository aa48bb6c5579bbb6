// The status view in the Prometheus text format, for a fleet's monitoring:
// "zolt-wd -metrics", and the file the daemon keeps in the node exporter's
// textfile folder.
#pragma once

#include <cstdint>
#include <string>

#include "wd/status.h"

namespace zolt {

// Where Debian's node exporter reads *.prom files, and the daemon's file there.
constexpr const char* kTextfileDir = "/var/lib/prometheus/node-exporter";
constexpr const char* kMetricsFileName = "zolt-wd.prom";

// Pure: the exposition text of `report`. Every time in it is absolute (seconds
// since the epoch), so an unchanged report gives the same bytes.
std::string format_metrics(const status_report& report);

// A label value as the format writes it between quotes: backslash, double
// quote and line feed escaped.
std::string metrics_label_value(const std::string& value);

// "-metrics": prints the text for the report of collect_status; returns 0.
int run_metrics(const char* argv0);

// Replaces `dir`/zolt-wd.prom with `text` (a fresh temporary, then rename),
// when `dir` is a folder of root's that no one else can write (EPERM when it
// is not, ENOTDIR for a link). A write that fails removes the old file, so
// the collector shows no state rather than a past one. 0, or the errno of the
// failure (ENOENT: no folder).
int write_metrics_file(const char* dir, const std::string& text);

// The daemon writes its file at start, before anything that can wait, then at
// every change and at least this often when nothing changes (5 minutes): the
// file's age is the fleet's sign that the daemon is alive.
int64_t metrics_heartbeat_ms();
// Writes the file for `report` into kTextfileDir when that folder exists. A
// failure is one error record, and the first success after failures one info
// record. 0, or the errno (ENOENT: no folder, nothing said).
int publish_metrics_file(const status_report& report);

}  // namespace zolt
