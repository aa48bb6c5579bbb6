// What each kept program went through: how often the daemon started it, how
// many of those starts fell in the last ten minutes, and how its last run
// ended (wall time, how long it ran, the wait status the shell or the pipe
// gave back).
//
// This is the file's side: its types and its text. The running daemon's
// book, which writes it, is utils/proc/book.h. The status view reads the
// file; it never asks the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/proc/keeper_record.h"

namespace zolt::proc {

// The program as the status view names it: the name the keeper looks up and
// the arguments that tell its instances apart (empty for most); in the
// daemon, what its keeper keeps it as (the table's row, for the daemon's own
// views: not in the file; null when the keeper does not say).
struct program_key {
  std::string name;
  std::string args;
  const void* instance = nullptr;
};

// Starts are counted in 10-second steps over the last ten minutes.
constexpr int64_t kStartStepS = 10;
constexpr size_t kStartSteps = 60;
// More starts than this in the window make a program "flapping".
constexpr unsigned kFlappingStarts = 10;

// How one run ended.
struct program_end {
  int64_t wall_us = 0;  // when, for the time stamp
  int64_t mono_ms = 0;  // when, on the monotonic clock (shared by every process)
  int64_t ran_ms = 0;
  // From the wait status: the exit code (0-255) when the run exited, else -1;
  // the signal that ended it, else 0. Neither when no process could be
  // started at all (the shell's -1: fork or pipe refused).
  int exit_code = -1;
  int signal = 0;
};
// The end for a wait status as system(3) and pclose(3) give it.
void set_wait_status(program_end* end, int wait_status);

// Starts in one 10-second step of the monotonic clock.
struct start_step {
  int64_t step = -1;  // monotonic seconds / kStartStepS; -1 for none
  uint32_t count = 0;
};

struct program_history {
  program_key key;
  uint64_t starts = 0;
  start_step recent[kStartSteps];  // a ring indexed by step % kStartSteps
  bool ended = false;
  program_end last_end;

  void note_start(int64_t mono_ms);
  // Starts in the last ten minutes before `now_mono_ms`, counted in whole
  // steps: the current step and the 59 before it (590 to 600 seconds).
  unsigned starts_since(int64_t now_mono_ms) const;
};

// Pure: the file's text for a book, and a book from a file's text.
struct history_file {
  long pid = 0;         // the daemon that wrote it
  std::string boot_id;  // the kernel's boot id when it was written
  int64_t written_mono_ms = 0;
  int64_t started_wall_us = 0;  // when the daemon started (0: not said)
  std::vector<program_history> programs;
  // What each keeper is doing (utils/proc/keeper_record.h); absent in files of
  // daemons that did not say it.
  std::vector<keeper_state::keeper_record> keepers;
};
constexpr const char* kHistoryFormat = "zolt-wd history 1";
std::string history_to_json(const history_file& file);
// The same text into `out` (cleared first; its capacity is kept), from the
// parts of a file, so the running daemon writes its book without copying it.
// Keeper records with an empty thread name are left out.
void write_history_json(std::string& out, long pid, const std::string& boot_id,
                        int64_t written_mono_ms, int64_t started_wall_us,
                        const std::vector<program_history>& programs,
                        const std::vector<keeper_state::keeper_record>& keepers);
// False, with why in `fault`, when the text is not a history file of this
// format or one of its values has the wrong type or an impossible value. The
// fault never quotes the text: it is shown to operators, and the file may be
// anyone's.
bool history_from_json(const std::string& text, history_file* file, std::string* fault);

// The file's name in the published directory, and the most a reader takes of
// it: a larger file is not one the daemon wrote.
constexpr const char* kHistoryDir = "/run/zolt-wd";
constexpr const char* kHistoryFileName = "history.json";
constexpr size_t kHistoryMaxBytes = 256 * 1024;
// At most this many programs are kept in the book.
constexpr size_t kHistoryMaxPrograms = 64;

enum class history_read { ok, absent, refused };
// Reads the file at `path` without following a link and without waiting on
// anything that is not a regular file (a FIFO, a device): ok with its text
// and its owner, absent, or refused with why in `fault`.
history_read read_history_text(const char* path, std::string* text, unsigned* owner_uid,
                               std::string* fault);

// The kernel's boot id ("/proc/sys/kernel/random/boot_id"), empty when unknown.
std::string current_boot_id();

}  // namespace zolt::proc
