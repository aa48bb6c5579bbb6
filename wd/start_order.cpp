// The order in which the run sequence starts the keepers: the table of
// programs' start order.
#include <vector>

#include "wd/program_table.h"
#include "wd/run_sequence.h"

namespace zolt {

namespace {

// Each operation of the order, named by its first row, which also says
// whether the operation is a keeper loop.
std::vector<start_entry> steps_from_table() {
  std::vector<start_entry> steps;
  for (operation_fn operation : kStartOrder) {
    const program_row& row = *first_row(operation);
    steps.push_back({row.service, operation,
                     row.own_thread ? start_form::own_thread : start_form::operation});
  }
  return steps;
}

const std::vector<start_entry>& start_steps() {
  static const std::vector<start_entry> steps = steps_from_table();
  return steps;
}

}  // namespace

const start_entry* start_steps_begin() { return start_steps().data(); }
const start_entry* start_steps_end() { return start_steps().data() + start_steps().size(); }

}  // namespace zolt
