// The names of every program the daemon keeps, for the process table.
#include "wd/kept_programs.h"

#include "utils/proc/kept_names.h"
#include "wd/keeper.h"
#include "wd/messaging.h"
#include "wd/services.h"

namespace zolt {

namespace {

// The keepers of their own, by the names they look up.
const char* const kOwnKeepers[] = {
    "zolt-queloup.exe", "gatrel-server.exe", "zolt-gatrel-server-cs.exe", "gatrel-fcgi.exe",
    "zolt-network.exe", "zolt-haproxy",      "asterisk",                  "openvpn",
    kNginxName,         kPhpFpmName,         "lumar.exe",                 "zolt-lumar-cs.exe",
    "lumar2.exe",       "okalo.exe",         "zolt-okalo-cs.exe",         "okalolpr.exe",
    "node"};

}  // namespace

std::vector<std::string> kept_program_names() {
  std::vector<std::string> names;
  for (const keeper_row* row = catalogue_begin(); row != catalogue_end(); ++row)
    names.push_back(row->file_name);
  for (const keeper_row& row : kWppCompanions) names.push_back(row.file_name);
  for (const char* name : kOwnKeepers) names.push_back(name);
  return names;
}

void register_kept_programs() { proc::set_kept_names(kept_program_names()); }

}  // namespace zolt
