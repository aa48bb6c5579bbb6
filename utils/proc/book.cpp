// The running daemon's book of starts, ends and keeper states, and its
// publication.
#include "utils/proc/book.h"

#include <unistd.h>

#include <algorithm>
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

constexpr size_t kNone = static_cast<size_t>(-1);

// A keeper's entry: its record (the program's fields and the state), the
// thread it runs on, and its program's place in `programs` once found.
struct keeper_entry {
  bool used = false;
  uint64_t thread = 0;  // the thread's serial
  program_key key;
  size_t program = kNone;
  keeper_record record;
};

// A watched thread, as the watch told it: its name, whether it is the main
// thread, when it was registered, and whether it is stuck.
struct thread_entry {
  uint64_t serial = 0;
  keeper_record record;  // thread, main, since (its registration), stuck
};

// The book and where it is published; one lock for all of it, held while
// the file is written, so the file always follows the book's order of events.
struct book {
  std::mutex lock;
  std::vector<program_history> programs;
  keeper_entry entries[waits::kMaxKeepers];
  // The entries in use, sorted by thread at each write (here rather than on
  // the writer's stack: a keeper writes, and its stack's deepest page stays
  // resident)
  const keeper_entry* in_use[waits::kMaxKeepers];
  std::vector<thread_entry> threads;   // by serial: in the order they were registered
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
    made->threads.reserve(waits::kMaxKeepers);
    made->keepers.reserve(waits::kMaxKeepers);
    return made;
  }();
  return *b;
}

// A keeper's record as published: its own, under its thread's name and with
// its thread's stuck wait (`t`: null while the watch has not told the thread).
void add_keeper(book& b, const keeper_entry& e, const thread_entry* t) {
  if (b.keepers.size() >= waits::kMaxKeepers) return;  // no more than the file takes
  b.keepers.push_back(e.record);
  if (!t) return;
  keeper_record& r = b.keepers.back();
  r.main = t->record.main;
  r.stuck = t->record.stuck;
  r.stuck_since_wall_us = t->record.stuck_since_wall_us;
  r.stuck_where = t->record.stuck_where;
}

// The published records, in the order the threads were registered: each
// watched thread as the keepers on it have it (the thread alone when none),
// and the keepers whose thread the watch has not told yet. The keepers in
// use are sorted by their thread, then walked beside the threads (sorted by
// their serial): no keeper is looked for.
void collect_keepers(book& b) {
  b.keepers.clear();
  const keeper_entry** const kept = b.in_use;
  size_t n = 0;
  for (const keeper_entry& e : b.entries)
    if (e.used) kept[n++] = &e;
  std::sort(kept, kept + n, [](const keeper_entry* x, const keeper_entry* y) {
    return x->thread != y->thread ? x->thread < y->thread : x < y;
  });
  size_t k = 0;
  for (const thread_entry& t : b.threads) {
    for (; k < n && kept[k]->thread < t.serial; ++k) add_keeper(b, *kept[k], nullptr);
    if (k == n || kept[k]->thread != t.serial) {
      if (b.keepers.size() < waits::kMaxKeepers) b.keepers.push_back(t.record);
      continue;
    }
    for (; k < n && kept[k]->thread == t.serial; ++k) add_keeper(b, *kept[k], &t);
  }
  for (; k < n; ++k) add_keeper(b, *kept[k], nullptr);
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
  if (b.programs.size() >= kHistoryMaxPrograms) return kNone;
  b.programs.push_back(program_history{});
  b.programs.back().key = key;
  return b.programs.size() - 1;
}

bool waits_state(phase state) {
  return state == phase::missing || state == phase::not_executable || state == phase::paced ||
         state == phase::elsewhere;
}

// Changes the state of entry `e` under the book's lock; true when the change
// is one to publish (another state, pid or program).
bool change(keeper_entry& e, phase state, long pid, int64_t wait_ms) {
  keeper_record& r = e.record;
  const int64_t now = clock().monotonic_ms();
  const bool same_program = r.program == e.key.name && r.args == e.key.args;
  const bool waits = waits_state(state);
  if (r.state == state && r.pid == pid && same_program && r.since_mono_ms != 0) {
    // the same state: a later deadline is no change
    if (waits) r.next_mono_ms = now + wait_ms;
    return false;
  }
  if (!same_program) {
    r.program = e.key.name;
    r.args = e.key.args;
    r.instance = e.key.instance;
  }
  r.state = state;
  r.pid = pid;
  r.since_mono_ms = now;
  r.since_wall_us = clock().wall_us();
  r.next_mono_ms = waits ? now + wait_ms : 0;
  r.every_ms = waits && state != phase::paced ? wait_ms : 0;
  return true;
}

// The place of entry `e`'s program in the book: found once.
size_t program_of(book& b, keeper_entry& e) {
  if (e.program == kNone) e.program = find_or_add(b, e.key);
  return e.program;
}

}  // namespace

book_entry::book_entry(const waits::thread_ident& thread, program_key key) : index_(-1) {
  if (thread.serial == 0) {
    key_ = std::move(key);
    return;
  }
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  for (size_t i = 0; i < waits::kMaxKeepers; ++i) {
    keeper_entry& e = b.entries[i];
    if (e.used) continue;
    e.used = true;
    e.thread = thread.serial;
    e.key = std::move(key);
    e.program = kNone;
    e.record = keeper_record{};
    e.record.thread = thread.name;
    e.record.main = thread.main;
    e.record.since_mono_ms = clock().monotonic_ms();
    e.record.since_wall_us = clock().wall_us();
    index_ = static_cast<int>(i);
    return;
  }
  key_ = std::move(key);
}

book_entry::~book_entry() {
  if (index_ < 0) return;
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  keeper_entry& e = b.entries[index_];
  e.used = false;
  e.record = keeper_record{};
}

void book_entry::note(phase state, long pid, int64_t wait_ms) const {
  if (index_ < 0) return;
  book& b = the_book();
  std::unique_lock<std::mutex> held(b.lock);
  if (change(b.entries[index_], state, pid > 0 ? pid : 0, wait_ms)) publish_and_unlock(held);
}

start_mark book_entry::started(long pid, int64_t since_ms) const {
  book& b = the_book();
  start_mark mark;
  mark.mono_ms = since_ms >= 0 ? since_ms : clock().monotonic_ms();
  std::unique_lock<std::mutex> held(b.lock);
  if (index_ >= 0) {
    keeper_entry& e = b.entries[index_];
    change(e, phase::running, pid > 0 ? pid : 0, 0);
    mark.index = program_of(b, e);
  } else {
    mark.index = find_or_add(b, key_);
  }
  if (mark.index != kNone) b.programs[mark.index].note_start(mark.mono_ms);
  publish_and_unlock(held);
  return mark;
}

void book_entry::ended(const start_mark& mark, int wait_status) const {
  book& b = the_book();
  program_end end;
  end.mono_ms = clock().monotonic_ms();
  end.wall_us = clock().wall_us();
  end.ran_ms = end.mono_ms - mark.mono_ms;
  set_wait_status(&end, wait_status);
  std::unique_lock<std::mutex> held(b.lock);
  if (index_ >= 0) change(b.entries[index_], phase::starting, 0, 0);
  if (mark.index < b.programs.size()) {
    b.programs[mark.index].ended = true;
    b.programs[mark.index].last_end = end;
  }
  if (b.dir.empty()) return;
  if (b.end_unwritten_ms == 0) b.end_unwritten_ms = end.mono_ms;
  ++b.ends;
  b.published.notify_all();
}

void note_threads(const std::vector<waits::news>& news) {
  if (news.empty()) return;
  book& b = the_book();
  std::unique_lock<std::mutex> held(b.lock);
  for (const waits::news& n : news) {
    auto it = std::lower_bound(
        b.threads.begin(), b.threads.end(), n.thread.serial,
        [](const thread_entry& t, uint64_t serial) { return t.serial < serial; });
    const bool known = it != b.threads.end() && it->serial == n.thread.serial;
    switch (n.what) {
      case waits::news::kind::registered:
        if (!known) {
          thread_entry t;
          t.serial = n.thread.serial;
          t.record.thread = n.thread.name;
          t.record.main = n.thread.main;
          t.record.since_mono_ms = n.thread.registered_mono_ms;
          t.record.since_wall_us = n.thread.registered_wall_us;
          b.threads.insert(it, std::move(t));
        }
        break;
      case waits::news::kind::left:
        if (known) b.threads.erase(it);
        break;
      case waits::news::kind::stuck:
      case waits::news::kind::back:
        if (!known) break;
        it->record.stuck = n.what == waits::news::kind::stuck;
        it->record.stuck_since_wall_us = it->record.stuck ? n.stuck_since_wall_us : 0;
        it->record.stuck_where = it->record.stuck ? n.where : std::string();
        break;
    }
  }
  publish_and_unlock(held);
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
