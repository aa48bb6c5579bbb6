// The running daemon's book: what each kept program went through (its starts
// and last end) and what each keeper is doing, in one place, under one lock,
// with one publication.
//
// A keeper owns an entry in the book (book_entry, held by the keeper value of
// utils/proc/keeper_step.h) from its construction to its end: its state, and
// the starts and ends of its program, are noted through it. The daemon's
// threads are told to the book by the watch (note_threads): their
// registration, and when one is found stuck or back; a keeper's record shows
// its thread's. Each change is published (an end with what follows it: see
// book_entry::ended): once publish_history has named a directory, the whole
// book is written there as one small JSON file (temporary name, then
// rename), so a reader never sees half a file; the same state with a later
// deadline is no change, so an idle daemon writes nothing. Writing the book
// asks nothing of anyone: it holds all it publishes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/proc/history.h"
#include "utils/waits.h"

namespace zolt::proc {

// A start of a program, for the end that follows it.
struct start_mark {
  size_t index = static_cast<size_t>(-1);  // the program's place in the book
  int64_t mono_ms = 0;
};

// A keeper's entry in the book: its record, taken when it is built and given
// back when it ends. The record is published under its thread's name (the
// registration `thread`, told once here); a keeper on a thread that is not
// watched counts its program's starts and ends, and publishes no record.
// Once every entry is taken, a new one is a keeper without a record.
class book_entry {
 public:
  book_entry(const waits::thread_ident& thread, program_key key);
  ~book_entry();
  book_entry(const book_entry&) = delete;
  book_entry& operator=(const book_entry&) = delete;

  // The state of its keeper: published when it changes (another state, pid
  // or program). `wait_ms` is how long until it looks again (or, paced,
  // starts).
  void note(keeper_state::phase state, long pid, int64_t wait_ms) const;
  // A start of its program (pid 0 when unknown): its keeper is running it,
  // published with the start. `since_ms`: the monotonic time the run began,
  // taken before the spawn (a run's length counts from there); -1: now. The
  // program's place in the book is found at its first start.
  start_mark started(long pid, int64_t since_ms = -1) const;
  // Its end, with its wait status (-1: nothing was started): its keeper is
  // starting it again. The file is not written here, on the keeper's way to
  // the next start: the start that follows writes it once with both, or,
  // when no other change comes within kEndWriteGraceMs, the watch does
  // (write_late_end).
  void ended(const start_mark& mark, int wait_status) const;

 private:
  int index_;        // -1: no record
  program_key key_;  // a keeper without a record: its program
};

// The watch's news of the threads (utils/waits.h): registered, let go, stuck
// or back; one publication for all of them, none for none.
void note_threads(const std::vector<waits::news>& news);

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
