// The running daemon's book of starts, ends and keeper states, and its
// publication.
#include "utils/proc/book.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"

namespace zolt::proc {

void program_history::note_start(int64_t mono_ms) {
  ++starts;
  const int64_t step = mono_ms / 1000 / kStartStepS;
  start_step& slot = recent[static_cast<size_t>(step % static_cast<int64_t>(kStartSteps))];
  if (slot.step != step) slot = {step, 0};
  ++slot.count;
}

unsigned program_history::starts_since(int64_t now_mono_ms) const {
  const int64_t now_step = now_mono_ms / 1000 / kStartStepS;
  unsigned total = 0;
  for (const start_step& s : recent)
    if (s.step >= 0 && s.step <= now_step && now_step - s.step < static_cast<int64_t>(kStartSteps))
      total += s.count;
  return total;
}

std::string current_boot_id() {
  std::string id = u_file_read(u_string("/proc/sys/kernel/random/boot_id")).str();
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.size() <= 64 ? id : std::string();
}

namespace {

using keeper_state::keeper_record;
using keeper_state::phase;

// A keeper's state, in the slot of the thread it runs on; `generation` ties
// it to that thread's registration (a slot taken again starts afresh).
struct keeper_state_slot {
  uint64_t generation = 0;
  keeper_record record;  // the program's fields and the state
};

// The book and where it is published; one lock for all of it, held while
// the file is written, so the file always follows the book's order of events.
struct book {
  std::mutex lock;
  std::vector<program_history> programs;
  keeper_state_slot states[waits::kMaxKeepers];
  std::vector<keeper_record> keepers;  // the published records; rebuilt at each write
  std::string dir;                     // empty: not published
  std::string path, temporary;         // the file in `dir`, and its name there while written
  std::string text;                    // the file's text; its buffer is reused by every write
  std::string boot_id;
  int64_t started_wall_us = 0;
  bool failing = false;  // the last write failed (recorded once until one succeeds)
  int64_t end_unwritten_ms = 0;  // when an end was noted that no write has carried yet; 0: none
  uint64_t ends = 0;             // ends noted: wakes the watch for write_late_end
  uint64_t publications = 0;
  uint64_t interrupts = 0;
  std::condition_variable published;  // the watch waits on it
};

book& the_book() {
  static book* const b = [] {
    book* made = new book;  // never destroyed: keeper threads outlive main
    // its whole room at once: growing by doubling would leave each smaller
    // array behind as a hole in the heap (the pages of the room not yet
    // used are never touched)
    made->programs.reserve(kHistoryMaxPrograms);
    return made;
  }();
  return *b;
}

// The record of each registered thread: its keeper's state, its name and
// whether it is stuck.
void add_thread(const waits::thread_view& v, void* context) {
  book& b = *static_cast<book*>(context);
  const keeper_state_slot& s = b.states[v.index];
  keeper_record r;
  if (s.generation == v.generation) {
    r = s.record;
  } else {
    r.since_mono_ms = v.registered_mono_ms;
    r.since_wall_us = v.registered_wall_us;
  }
  r.thread = v.name;
  r.main = v.main;
  r.stuck = v.stuck;
  r.stuck_since_wall_us = v.stuck ? v.stuck_since_wall_us : 0;
  r.stuck_where = v.stuck ? v.stuck_where : "";
  b.keepers.push_back(std::move(r));
}

void collect_keepers(book& b) {
  b.keepers.clear();
  waits::with_threads(add_thread, &b);
}

// Writes the book; returns the errno of a failure (0 on success).
// The directory: made 0755 when missing; it must be a directory of this user
// (root), not a link, that no one else can write, for the daemon to write in
// it: in a folder another user can write, they could swap the file or its
// temporary under the daemon, and the status view would trust what they put.
// A write that fails removes the old file: readers then say the book is
// absent rather than show a past state as the present one.
int write_locked(book& b) {
  unique_fd dir;
  if (const int error = open_root_only_dir(b.dir.c_str(), true, &dir); error != 0) return error;
  collect_keepers(b);
  write_history_json(b.text, static_cast<long>(::getpid()), b.boot_id, clock().monotonic_ms(),
                     b.started_wall_us, b.programs, b.keepers);
  return replace_or_remove_at(dir.get(), kHistoryFileName, b.temporary.c_str(), b.text, 0644);
}

// Publishes the book when a directory is named, then lets go of the lock. A
// failure is one record, and so is the recovery; each event tries again.
void publish_and_unlock(std::unique_lock<std::mutex>& held) {
  book& b = the_book();
  if (b.dir.empty()) return;
  b.end_unwritten_ms = 0;
  const int error = write_locked(b);
  ++b.publications;
  b.published.notify_all();
  const bool was_failing = b.failing;
  b.failing = error != 0;
  if (error == 0 && !was_failing) return;  // the usual case: nothing to say
  const std::string path = b.path;
  held.unlock();
  if (error != 0 && !was_failing)
    ZLOGE(__LINE__, "Falha ao gravar %s: %s", path.c_str(), std::strerror(error));
  else if (error == 0 && was_failing)
    ZLOGI(__LINE__, "Gravado de novo: %s", path.c_str());
}

size_t find_or_add(book& b, const program_key& key) {
  for (size_t i = 0; i < b.programs.size(); ++i)
    if (b.programs[i].key.name == key.name && b.programs[i].key.args == key.args) return i;
  if (b.programs.size() >= kHistoryMaxPrograms) return static_cast<size_t>(-1);
  b.programs.push_back(program_history{});
  b.programs.back().key = key;
  return b.programs.size() - 1;
}

bool waits_state(phase state) {
  return state == phase::missing || state == phase::not_executable || state == phase::paced ||
         state == phase::elsewhere;
}

// Changes the state in `slot` under the book's lock; true when the change is
// one to publish. (A key of null: the program stays the one named before.)
bool change(book& b, const waits::slot_id& slot, const program_key* key, phase state, long pid,
            int64_t wait_ms) {
  if (slot.index < 0 || static_cast<size_t>(slot.index) >= waits::kMaxKeepers) return false;
  keeper_state_slot& s = b.states[slot.index];
  if (s.generation != slot.generation) s = keeper_state_slot{slot.generation, keeper_record{}};
  keeper_record& r = s.record;
  const int64_t now = clock().monotonic_ms();
  const bool same_program = !key || (r.program == key->name && r.args == key->args);
  const bool waits = waits_state(state);
  if (r.state == state && r.pid == pid && same_program && r.since_mono_ms != 0) {
    // the same state: a later deadline is no change
    if (waits) r.next_mono_ms = now + wait_ms;
    return false;
  }
  if (key) {
    r.program = key->name;
    r.args = key->args;
  }
  r.state = state;
  r.pid = pid;
  r.since_mono_ms = now;
  r.since_wall_us = clock().wall_us();
  r.next_mono_ms = waits ? now + wait_ms : 0;
  r.every_ms = waits && state != phase::paced ? wait_ms : 0;
  return true;
}

}  // namespace

void note_state(const waits::slot_id& slot, const program_key& key, phase state, long pid,
                int64_t wait_ms) {
  book& b = the_book();
  std::unique_lock<std::mutex> held(b.lock);
  if (change(b, slot, &key, state, pid > 0 ? pid : 0, wait_ms)) publish_and_unlock(held);
}

start_mark record_start(const waits::slot_id& slot, const program_key& key, long pid,
                        int64_t since_ms) {
  book& b = the_book();
  start_mark mark;
  mark.mono_ms = since_ms >= 0 ? since_ms : clock().monotonic_ms();
  std::unique_lock<std::mutex> held(b.lock);
  change(b, slot, &key, phase::running, pid > 0 ? pid : 0, 0);
  mark.index = find_or_add(b, key);
  if (mark.index != static_cast<size_t>(-1)) b.programs[mark.index].note_start(mark.mono_ms);
  publish_and_unlock(held);
  return mark;
}

void record_end(const waits::slot_id& slot, const start_mark& mark, int wait_status) {
  book& b = the_book();
  program_end end;
  end.mono_ms = clock().monotonic_ms();
  end.wall_us = clock().wall_us();
  end.ran_ms = end.mono_ms - mark.mono_ms;
  set_wait_status(&end, wait_status);
  std::unique_lock<std::mutex> held(b.lock);
  change(b, slot, nullptr, phase::starting, 0, 0);
  if (mark.index < b.programs.size()) {
    b.programs[mark.index].ended = true;
    b.programs[mark.index].last_end = end;
  }
  if (b.dir.empty()) return;
  if (b.end_unwritten_ms == 0) b.end_unwritten_ms = end.mono_ms;
  ++b.ends;
  b.published.notify_all();
}

int64_t write_late_end(int64_t now_mono_ms) {
  book& b = the_book();
  std::unique_lock<std::mutex> held(b.lock);
  if (b.end_unwritten_ms == 0) return 0;
  const int64_t due = b.end_unwritten_ms + kEndWriteGraceMs;
  if (now_mono_ms < due) return due - now_mono_ms;
  publish_and_unlock(held);
  return 0;
}

uint64_t publications() {
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  return b.publications;
}

uint64_t wait_for_publication(uint64_t seen, int64_t timeout_ms) {
  book& b = the_book();
  waits::wait_scope waiting("watch", clock().monotonic_ms() + timeout_ms);
  std::unique_lock<std::mutex> held(b.lock);
  const uint64_t interrupts = b.interrupts, ends = b.ends;
  b.published.wait_for(held, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0), [&] {
    return b.publications != seen || b.interrupts != interrupts || b.ends != ends;
  });
  return b.publications;
}

void interrupt_publication_waits() {
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  ++b.interrupts;
  b.published.notify_all();
}

void publish_book() {
  book& b = the_book();
  std::unique_lock<std::mutex> held(b.lock);
  publish_and_unlock(held);
}

void current_history(history_file* out) {
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  out->pid = static_cast<long>(::getpid());
  out->boot_id = b.boot_id;
  out->written_mono_ms = clock().monotonic_ms();
  out->started_wall_us = b.started_wall_us;
  out->programs = b.programs;
  collect_keepers(b);
  out->keepers = b.keepers;
}

void publish_history(const char* dir) {
  book& b = the_book();
  std::unique_lock<std::mutex> held(b.lock);
  b.dir = dir ? dir : "";
  b.path = b.dir + "/" + kHistoryFileName;
  b.temporary = std::string(kHistoryFileName) + ".tmp.writing";
  b.failing = false;
  b.boot_id = current_boot_id();
  if (b.started_wall_us == 0) b.started_wall_us = clock().wall_us();
  publish_and_unlock(held);
}

}  // namespace zolt::proc
