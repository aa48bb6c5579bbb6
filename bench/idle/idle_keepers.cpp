// idle-keepers: the daemon's start-up and keeper loop, with N plain keepers
// of "svc-01.exe" ... in its own directory, and nothing else. bench/idle/run.sh
// measures what it costs while every service runs.
//   idle-keepers [COUNT]        (default 30)
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/system.h"
#include "wd/keeper.h"
#include "wd/program_table.h"

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, 1);
  System.Initialize(argc, argv, "zolt-wd");
  log_init();
  const int count = argc > 1 ? std::atoi(argv[1]) : 30;
  static std::vector<std::string> names;
  static std::vector<zolt::program_row> rows;
  names.reserve(static_cast<size_t>(count));
  rows.reserve(static_cast<size_t>(count));
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "svc-%02d.exe", i);
    names.emplace_back(name);
    zolt::program_row row = zolt::row_of<&ZOLT::ZOLTWd::devices>();
    row.service = names.back().c_str();
    row.thread_name = names.back().c_str();
    row.file_name = names.back().c_str();
    rows.push_back(row);
  }
  for (const zolt::program_row& row : rows) {
    zolt::start_keeper(row);
    u_sleep_ms(150);
  }
  for (;;) u_sleep_s(60);
}
