// The catalogue: the keepers that are the plain loop with their own parameters.
#include <cstring>

#include "wd/keeper.h"

namespace zolt {

namespace {

const keeper_row kCatalogue[] = {
    {"devices", "zolt-devices", keeper_dir::app_bin, "zolt-devices.exe", start_trace::debug,
     "Start: %s", 67, "Stopped: %s", 69, 0, "ZOLT::ZOLTWd::devices()::<lambda()>"},
};

}  // namespace

const keeper_row* find_keeper(const char* service) {
  for (const keeper_row& row : kCatalogue)
    if (std::strcmp(row.service, service) == 0) return &row;
  return nullptr;
}

}  // namespace zolt
