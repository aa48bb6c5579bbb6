// The status view in the Prometheus text format, for a fleet's monitoring:
// "zolt-wd -metrics", and the file the daemon keeps in the node exporter's
// textfile folder.
#pragma once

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
// when `dir` exists. 0, or the errno of the failure (ENOENT: no folder).
int write_metrics_file(const char* dir, const std::string& text);

}  // namespace zolt
