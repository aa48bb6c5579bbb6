// The slots of the daemon's threads, their waits, and the judgement of them.
#include "utils/waits.h"

#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include "utils/clock.h"

namespace zolt::waits {

namespace {

struct slot {
  bool used = false;
  thread_ident thread;        // the registration in it now
  uint64_t reported = 0;      // the serial of the registration the watch last said (0: none)
  std::string reported_name;  // and its name
  wait_record wait;
  int64_t gone_ms = -1;   // when the watch saw the waited program gone
  int64_t asked_ms = -1;  // when the watch last asked about it
  bool stuck = false;
  int64_t stuck_since_wall_us = 0;
  const char* stuck_where = "";
};

struct table {
  std::mutex lock;
  slot slots[kMaxKeepers];
  size_t stuck = 0;
  uint64_t serials = 0;  // the last serial given
};

table& the_table() {
  static table* const t = new table;  // never destroyed: threads outlive main
  return *t;
}

// The calling thread's slot: a wait belongs to the thread that waits.
thread_local int my_index = -1;

int64_t now_ms() { return clock().monotonic_ms(); }

// Starts a stretch of work in slot `s` at `now`.
void working(slot& s, int64_t now) {
  const bool exempt = s.wait.exempt;
  s.wait = wait_record{};
  s.wait.since_ms = now;
  s.wait.exempt = exempt;
  s.gone_ms = -1;
  s.asked_ms = -1;
}

// A program waited for that has ended: a zombie nobody has reaped (the
// thread that should has not come back to it), or no child of the daemon
// any more (its wait has just reaped it). Every program waited for is the
// daemon's own child, so the kernel's list of children says it, and no /proc
// file is read: WNOWAIT leaves the zombie for its thread to reap.
bool program_gone(long pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
    return info.si_pid == static_cast<pid_t>(pid);
  return errno == ECHILD;
}

// News of the registration in slot `s`.
news report(news::kind what, const slot& s) {
  news n;
  n.what = what;
  n.thread.serial = s.thread.serial;
  n.thread.name = s.thread.name;
  n.where = s.stuck_where;
  n.stuck_since_wall_us = s.stuck_since_wall_us;
  return n;
}

}  // namespace

int64_t stuck_since(const wait_record& w, int64_t program_gone_ms, int64_t now_ms,
                    int64_t threshold_ms) {
  if (w.exempt) return -1;
  int64_t end = -1;
  if (w.where == nullptr)
    end = w.since_ms + kWorkBoundMs;
  else if (w.deadline_ms >= 0)
    end = w.deadline_ms;
  if (w.pid > 0 && program_gone_ms >= 0 && (end < 0 || program_gone_ms < end))
    end = program_gone_ms;
  if (end < 0) return -1;
  return now_ms - end > threshold_ms ? end : -1;
}

int64_t next_program_check(int64_t since_ms, int64_t asked_ms, int64_t threshold_ms) {
  return (asked_ms < 0 ? since_ms : asked_ms) + threshold_ms;
}

thread_scope::thread_scope(const char* name, bool main, bool* failed) : index_(-1) {
  table& t = the_table();
  {
    std::lock_guard<std::mutex> held(t.lock);
    for (size_t i = 0; i < kMaxKeepers; ++i) {
      slot& s = t.slots[i];
      if (s.used) continue;
      s.used = true;
      s.thread.serial = ++t.serials;
      s.thread.name = name ? name : "?";
      s.thread.main = main;
      s.thread.registered_mono_ms = now_ms();
      s.thread.registered_wall_us = clock().wall_us();
      s.stuck = false;
      s.wait = wait_record{};
      working(s, now_ms());
      index_ = static_cast<int>(i);
      break;
    }
  }
  if (failed) *failed = index_ < 0;
  my_index = index_;
}

thread_scope::~thread_scope() {
  if (index_ < 0) return;
  table& t = the_table();
  std::lock_guard<std::mutex> held(t.lock);
  slot& s = t.slots[index_];
  if (s.stuck && t.stuck > 0) --t.stuck;
  s.used = false;
  s.stuck = false;
  my_index = -1;
}

thread_ident this_thread() {
  if (my_index < 0) return {};
  table& t = the_table();
  std::lock_guard<std::mutex> held(t.lock);
  return t.slots[my_index].thread;
}

wait_scope::wait_scope(const char* where, int64_t deadline_ms, long pid) {
  if (my_index < 0) return;
  table& t = the_table();
  const int64_t now = now_ms();
  std::lock_guard<std::mutex> held(t.lock);
  slot& s = t.slots[my_index];
  outer_ = s.wait;
  active_ = true;
  if (pid > 0 && s.wait.pid == pid) return;  // the same program, already named
  s.wait.where = where;
  s.wait.since_ms = now;
  s.wait.deadline_ms = deadline_ms;
  s.wait.pid = pid;
  s.gone_ms = -1;
  s.asked_ms = -1;
}

wait_scope::~wait_scope() {
  if (!active_) return;
  table& t = the_table();
  const int64_t now = now_ms();
  std::lock_guard<std::mutex> held(t.lock);
  slot& s = t.slots[my_index];
  if (outer_.where == nullptr) {
    working(s, now);  // back at work: its bound runs from now
  } else {
    const bool exempt = s.wait.exempt;
    s.wait = outer_;
    s.wait.exempt = exempt;
  }
}

exempt_scope::exempt_scope() {
  if (my_index < 0) return;
  table& t = the_table();
  std::lock_guard<std::mutex> held(t.lock);
  outer_ = t.slots[my_index].wait.exempt;
  t.slots[my_index].wait.exempt = true;
  active_ = true;
}

exempt_scope::~exempt_scope() {
  if (!active_) return;
  table& t = the_table();
  std::lock_guard<std::mutex> held(t.lock);
  t.slots[my_index].wait.exempt = outer_;
  t.slots[my_index].wait.since_ms = now_ms();
}

size_t stuck_count() {
  table& t = the_table();
  std::lock_guard<std::mutex> held(t.lock);
  return t.stuck;
}

size_t watch_waits(int64_t threshold_ms, std::vector<news>* out) {
  out->clear();
  table& t = the_table();
  // The programs to ask about: only waits past their next check. The kernel
  // is asked outside the lock.
  long pids[kMaxKeepers] = {};
  bool any = false;
  {
    std::lock_guard<std::mutex> held(t.lock);
    const int64_t now = now_ms();
    for (size_t i = 0; i < kMaxKeepers; ++i) {
      slot& s = t.slots[i];
      if (!s.used || !s.wait.where || s.wait.pid <= 0 || s.gone_ms >= 0 || s.wait.exempt) continue;
      if (now < next_program_check(s.wait.since_ms, s.asked_ms, threshold_ms)) continue;
      pids[i] = s.wait.pid;
      s.asked_ms = now;
      any = true;
    }
  }
  bool gone[kMaxKeepers] = {};
  if (any)
    for (size_t i = 0; i < kMaxKeepers; ++i) gone[i] = pids[i] > 0 && program_gone(pids[i]);

  std::lock_guard<std::mutex> held(t.lock);
  const int64_t now = now_ms();
  const int64_t wall_now = clock().wall_us();
  size_t stuck = 0;
  for (size_t i = 0; i < kMaxKeepers; ++i) {
    slot& s = t.slots[i];
    // the registrations since the last pass: one that has gone, then the
    // one in the slot now
    if (s.reported != 0 && (!s.used || s.reported != s.thread.serial)) {
      news left;
      left.what = news::kind::left;
      left.thread.serial = s.reported;
      left.thread.name = s.reported_name;
      out->push_back(std::move(left));
      s.reported = 0;
    }
    if (!s.used) continue;
    if (s.reported != s.thread.serial) {
      news registered;
      registered.thread = s.thread;
      out->push_back(std::move(registered));
      s.reported = s.thread.serial;
      s.reported_name = s.thread.name;
    }
    if (gone[i] && s.wait.pid == pids[i] && s.gone_ms < 0) s.gone_ms = s.asked_ms;
    const int64_t since = stuck_since(s.wait, s.gone_ms, now, threshold_ms);
    if (since >= 0 && !s.stuck) {
      s.stuck = true;
      s.stuck_since_wall_us = wall_now - (now - since) * 1000;
      s.stuck_where = s.wait.where ? s.wait.where : "work";
      out->push_back(report(news::kind::stuck, s));
    } else if (since < 0 && s.stuck) {
      s.stuck = false;
      out->push_back(report(news::kind::back, s));
    }
    if (s.stuck) ++stuck;
  }
  t.stuck = stuck;
  return stuck;
}

}  // namespace zolt::waits
