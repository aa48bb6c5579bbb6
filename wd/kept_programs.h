// The names under which the keepers look up the programs the daemon keeps:
// every kept row of the table of programs, each name once.
#pragma once

#include <string>
#include <vector>

namespace zolt {

std::vector<std::string> kept_program_names();

// Hands them to the process table, whose look-ups then never take one kept
// program for another whose name it contains. Called once at start.
void register_kept_programs();

}  // namespace zolt
