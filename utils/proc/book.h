// The running daemon's book: what each kept program went through (its starts
// and last end) and what each keeper is doing, in one place, under one lock,
// with one publication.
//
// A keeper notes its state through its own slot (the keeper value of
// utils/proc/keeper_step.h); a start and an end of its program are noted
// with it. Each change is published (an end with what follows it: see
// record_end): once publish_history has named a
// directory, the whole book is written there as one small JSON file
// (temporary name, then rename), so a reader never sees half a file; the
// same state with a later deadline is no change, so an idle daemon writes
// nothing. The threads' names and whether one is stuck come from the waits
// (utils/waits.h) when the book is written; the waits know nothing of the book.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/proc/history.h"
#include "utils/waits.h"

namespace zolt::proc {

// A start of a program, for the end that follows it.
struct start_mark {
  size_t index = static_cast<size_t>(-1);  // the program's place in the book
  int64_t mono_ms = 0;
};

// The state of the keeper in `slot`, keeping `key`: published when it
// changes (another state, pid or program). `wait_ms` is how long until it
// looks again (or, paced, starts). Nothing for a keeper without a slot.
void note_state(const waits::slot_id& slot, const program_key& key, keeper_state::phase state,
                long pid, int64_t wait_ms);
// A start of `key` (pid 0 when unknown): its keeper is running it, published
// with the start.
// `since_ms`: the monotonic time the run began, taken before the spawn (a
// run's length counts from there); -1: now.
start_mark record_start(const waits::slot_id& slot, const program_key& key, long pid,
                        int64_t since_ms = -1);
// Its end, with its wait status (-1: nothing was started): its keeper is
// starting it again. The file is not written here, on the keeper's way to
// the next start: the start that follows writes it once with both, or, when
// no other change comes within kEndWriteGraceMs, the watch does
// (write_late_end).
void record_end(const waits::slot_id& slot, const start_mark& mark, int wait_status);

constexpr int64_t kEndWriteGraceMs = 1000;
// For the watch: writes the book when an end has waited kEndWriteGraceMs
// unwritten; returns how long until one is due (0 when none waits).
int64_t write_late_end(int64_t now_mono_ms);

// From now on the book is written to `dir` + "/history.json" (the directory
// made 0755 when missing; refused when it is not a directory of this user):
// once right away, then at each change. A failure is one error record (and
// its end one more); each later change tries again. An empty `dir` stops the
// publishing.
void publish_history(const char* dir);
// Writes the book again: a thread started, ended, or was found stuck or back.
void publish_book();
// How many times the book was published so far (a write tried).
uint64_t publications();
// Waits until the book is published past `seen`, an end is noted,
// `timeout_ms` pass, or interrupt_publication_waits is called; returns
// publications().
uint64_t wait_for_publication(uint64_t seen, int64_t timeout_ms);
void interrupt_publication_waits();
// The book as the file gives it, for the daemon's own views.
void current_history(history_file* out);

}  // namespace zolt::proc
