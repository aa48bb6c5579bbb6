// The names of every program the daemon keeps, for the process table.
#include "wd/kept_programs.h"

#include "utils/proc/kept_names.h"
#include "wd/program_table.h"

namespace zolt {

std::vector<std::string> kept_program_names() {
  std::vector<std::string> names;
  for (const program_row* row = programs_begin(); row != programs_end(); ++row) {
    if (!keeps_program(*row)) continue;
    bool known = false;
    for (const std::string& name : names) known = known || name == row->file_name;
    if (!known) names.push_back(row->file_name);
  }
  return names;
}

void register_kept_programs() { proc::set_kept_names(kept_program_names()); }

}  // namespace zolt
