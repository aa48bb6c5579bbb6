// The pieces of the run sequence, for the sequence itself and its tests.
#pragma once

#include <string>

#include "utils/clock.h"
#include "utils/proc/history.h"
#include "utils/string.h"
#include "wd/supervisor.h"

namespace zolt {

// The boot script of an installation, its lock file and the line of its
// "Executando" record.
struct boot_script {
  const char* path;
  const char* lock;
  int record_line;
  // the folder of the mark that it ran in this boot (wd/boot_lock.h): the
  // history's, root's own
  const char* mark_dir = proc::kHistoryDir;
};
// "nuvem1"/"nuvem2": the cloud client's script; anything else: the local one.
boot_script choose_boot_script(const std::string& server_type);
// "Executado: <script> em: <14 digits>"
u_string lock_text(const boot_script& script, const u_datetime& ended);
// True when the script exists, there is no mark that it ran in this boot, and
// its lock file is not the daemon's own (wd/boot_lock.h: absent, or something
// else at its name).
bool boot_script_due(const boot_script& script);
// Runs the script when it is due, then writes the mark and the lock file
// (whatever the script's status); a failed write of either is one error
// record. Something at the lock's name that is not the daemon's own lock is
// one warning record; the lock then takes its place.
void run_boot_script_once(const boot_script& script);

// How the run sequence starts a keeper operation.
enum class start_form {
  operation,   // the operation starts its own thread(s), or runs briefly and returns
  own_thread,  // the operation is the keeper loop: the sequence gives it a thread
};
struct start_entry {
  const char* name;
  void (ZOLT::ZOLTWd::*operation)();
  start_form form;
};
// The keepers in their start order.
const start_entry* start_steps_begin();
const start_entry* start_steps_end();
// Starts them in that order, with 150 ms before each start.
void start_all_keepers(ZOLT::ZOLTWd& wd);

}  // namespace zolt
