// The running daemon's book of starts and ends, and its publication.
#include "utils/proc/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/keeper_state.h"
#include "utils/proc/shell.h"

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

void set_wait_status(program_end* end, int wait_status) {
  end->exit_code = -1;
  end->signal = 0;
  if (wait_status == -1) return;  // nothing was started
  if (WIFEXITED(wait_status))
    end->exit_code = WEXITSTATUS(wait_status);
  else if (WIFSIGNALED(wait_status))
    end->signal = WTERMSIG(wait_status);
}

std::string current_boot_id() {
  std::string id = u_file_read(u_string("/proc/sys/kernel/random/boot_id")).str();
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.size() <= 64 ? id : std::string();
}

namespace {

// The book and where it is published; one lock for both, held while the
// file is written, so the file always follows the book's order of events.
struct book {
  std::mutex lock;
  std::vector<program_history> programs;
  std::string dir;  // empty: not published
  std::string path, temporary;  // the file in `dir`, and its name in `dir` while written
  std::string text;  // the file's text; its buffer is reused by every write
  std::string boot_id;
  int64_t started_wall_us = 0;
  bool failing = false;  // the last write failed (recorded once until one succeeds)
  uint64_t publications = 0;
  uint64_t interrupts = 0;
  std::condition_variable published;  // the watch waits on it
};

book& the_book() {
  static book* const b = new book;  // never destroyed: keeper threads outlive main
  return *b;
}

void write_text(const std::vector<keeper_state::keeper_record>& keepers, void* context) {
  book& b = *static_cast<book*>(context);
  write_history_json(b.text, static_cast<long>(::getpid()), b.boot_id, clock().monotonic_ms(),
                     b.started_wall_us, b.programs, keepers);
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
  keeper_state::with_published(write_text, &b);
  return replace_or_remove_at(dir.get(), kHistoryFileName, b.temporary.c_str(), b.text, 0644);
}

// Publishes the book when a directory is named, then lets go of the lock. A
// failure is one record, and so is the recovery; each event tries again.
void publish_and_unlock(std::unique_lock<std::mutex>& held) {
  book& b = the_book();
  if (b.dir.empty()) return;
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

}  // namespace

start_mark record_start(const program_key& key, long pid) {
  book& b = the_book();
  keeper_state::set_running(key, pid);
  start_mark mark;
  mark.mono_ms = clock().monotonic_ms();
  std::unique_lock<std::mutex> held(b.lock);
  mark.index = find_or_add(b, key);
  if (mark.index == static_cast<size_t>(-1)) return mark;
  b.programs[mark.index].note_start(mark.mono_ms);
  publish_and_unlock(held);
  return mark;
}

void record_end(const start_mark& mark, int wait_status) {
  book& b = the_book();
  program_end end;
  end.mono_ms = clock().monotonic_ms();
  end.wall_us = clock().wall_us();
  end.ran_ms = end.mono_ms - mark.mono_ms;
  set_wait_status(&end, wait_status);
  keeper_state::set_starting();
  std::unique_lock<std::mutex> held(b.lock);
  if (mark.index >= b.programs.size()) return;
  b.programs[mark.index].ended = true;
  b.programs[mark.index].last_end = end;
  publish_and_unlock(held);
}

int run_program(const program_key& key, const char* command) {
  // started first, so that the start is published once, with its pid
  const long pid = shell().spawn(command, spawn_output::inherit);
  const int spawn_error = errno;
  const start_mark mark = record_start(key, pid);
  int status = -1;
  if (pid >= 0) {
    keeper_state::wait_scope waiting("program", -1, pid);
    status = shell().wait(pid);
  } else {
    errno = spawn_error;
  }
  const int error = errno;
  record_end(mark, status);
  errno = error;
  return status;
}

uint64_t publications() {
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  return b.publications;
}

uint64_t wait_for_publication(uint64_t seen, int64_t timeout_ms) {
  book& b = the_book();
  keeper_state::wait_scope waiting("watch", clock().monotonic_ms() + timeout_ms);
  std::unique_lock<std::mutex> held(b.lock);
  const uint64_t interrupts = b.interrupts;
  b.published.wait_for(held, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0), [&] {
    return b.publications != seen || b.interrupts != interrupts;
  });
  return b.publications;
}

void interrupt_publication_waits() {
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  ++b.interrupts;
  b.published.notify_all();
}

void publish_keepers() {
  book& b = the_book();
  std::unique_lock<std::mutex> held(b.lock);
  publish_and_unlock(held);
}

void current_history(history_file* out) {
  book& b = the_book();
  {
    std::lock_guard<std::mutex> held(b.lock);
    out->pid = static_cast<long>(::getpid());
    out->boot_id = b.boot_id;
    out->written_mono_ms = clock().monotonic_ms();
    out->started_wall_us = b.started_wall_us;
    out->programs = b.programs;
  }
  keeper_state::published(&out->keepers);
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
