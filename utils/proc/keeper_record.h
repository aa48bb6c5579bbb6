// A keeper's state as operators read it and the history file carries it.
#pragma once

#include <cstdint>
#include <string>

namespace zolt::keeper_state {

enum class phase : uint8_t { starting, running, elsewhere, missing, not_executable, paced };
// "starting", "running", "elsewhere", "missing", "not executable", "paced".
const char* phase_name(phase p);
bool phase_from_name(const std::string& name, phase* out);

// A keeper's published state: what the history file carries for it.
struct keeper_record {
  std::string thread;   // the keeper, by the name its thread was started with
  bool main = false;    // the daemon's main thread
  std::string program;  // the program it keeps, once it has named one; empty before
  std::string args;
  const void* instance = nullptr;  // its key's (utils/proc/history.h): in memory only
  phase state = phase::starting;
  long pid = 0;               // running or elsewhere (0 when the table could not be read)
  int64_t since_mono_ms = 0;  // when this state began
  int64_t since_wall_us = 0;
  int64_t next_mono_ms = 0;  // missing, not executable, paced: the next look or start (0: none)
  int64_t every_ms = 0;      // missing, not executable, elsewhere: the look's period
  bool stuck = false;
  int64_t stuck_since_wall_us = 0;  // when its wait should have ended
  std::string stuck_where;          // where it waits
};

}  // namespace zolt::keeper_state
