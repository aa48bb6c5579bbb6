// The order in which the run sequence starts the keepers: the operations of
// the table of programs, by their start rank.
#include <vector>

#include "wd/keeper.h"
#include "wd/run_sequence.h"

namespace zolt {

namespace {

// Each operation once (its first row speaks for the rest), by rank.
std::vector<start_step> steps_from_table() {
  std::vector<start_step> steps;
  for (const keeper_row* row : operations_by(&keeper_row::start_rank))
    steps.push_back({row->service, row->operation,
                     row->own_thread ? start_form::own_thread : start_form::operation});
  return steps;
}

const std::vector<start_step>& start_steps() {
  static const std::vector<start_step> steps = steps_from_table();
  return steps;
}

}  // namespace

const start_step* start_steps_begin() { return start_steps().data(); }
const start_step* start_steps_end() { return start_steps().data() + start_steps().size(); }

}  // namespace zolt
