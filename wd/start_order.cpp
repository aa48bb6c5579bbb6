// The order in which the run sequence starts the keepers: the operations of
// the table of programs, by their start rank.
#include <algorithm>
#include <cstring>
#include <vector>

#include "wd/keeper.h"
#include "wd/run_sequence.h"

namespace zolt {

namespace {

// Each operation once (its first row speaks for the rest), by rank.
std::vector<start_step> steps_from_table() {
  std::vector<const keeper_row*> rows;
  for (const keeper_row* row = programs_begin(); row != programs_end(); ++row) {
    if (row->start_rank == 0) continue;
    const bool known = std::any_of(rows.begin(), rows.end(), [row](const keeper_row* r) {
      return std::strcmp(r->service, row->service) == 0;
    });
    if (!known) rows.push_back(row);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const keeper_row* a, const keeper_row* b) {
    return a->start_rank < b->start_rank;
  });
  std::vector<start_step> steps;
  for (const keeper_row* row : rows)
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
