// The book of keeper states and waits, and the watch over it.
#include "utils/proc/keeper_state.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/proc/history.h"

namespace zolt::keeper_state {

namespace {

constexpr const char* kWatchFn = "void zolt::keeper_state::watch_keepers()";

struct slot {
  bool used = false;
  wait_record wait;
  int64_t gone_ms = -1;  // when the watch first saw the waited program gone
};

// One lock for the slots and their published records; the history's lock,
// when both are held, is taken first.
struct book {
  std::mutex lock;
  slot slots[kMaxKeepers];
  std::vector<keeper_record> records;  // records[i] belongs to slots[i]
  size_t stuck = 0;
  bool full_noted = false;
};

book& the_book() {
  static book* const b = new book;  // never destroyed: keeper threads outlive main
  return *b;
}

thread_local int my_index = -1;

int64_t now_ms() { return clock().monotonic_ms(); }

// Starts a stretch of work in slot `s` now.
void working(slot& s, int64_t now) {
  s.wait = wait_record{};
  s.wait.since_ms = now;
  s.gone_ms = -1;
}

// Changes the calling keeper's state; true when the change is one to publish.
bool change(const proc::program_key* key, phase state, long pid, int64_t wait_ms) {
  if (my_index < 0) return false;
  book& b = the_book();
  const int64_t now = now_ms();
  std::lock_guard<std::mutex> held(b.lock);
  keeper_record& r = b.records[static_cast<size_t>(my_index)];
  const bool same_program = !key || (r.program == key->name && r.args == key->args);
  const bool waits = state == phase::missing || state == phase::not_executable ||
                     state == phase::paced || state == phase::elsewhere;
  if (r.state == state && r.pid == pid && same_program) {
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

void note(const proc::program_key& key, phase state, long pid, int64_t wait_ms) {
  if (change(&key, state, pid, wait_ms)) proc::publish_keepers();
}

// A program waited for that has ended: a zombie nobody has reaped (the
// keeper that should has not come back to it), or no child of the daemon any
// more (its keeper's wait has just reaped it). Every program waited for is
// the daemon's own child, so the kernel's list of children says it, and no
// /proc file is read: WNOWAIT leaves the zombie for the keeper to reap.
bool program_gone(long pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
    return info.si_pid == static_cast<pid_t>(pid);
  return errno == ECHILD;
}

}  // namespace

const char* phase_name(phase p) {
  switch (p) {
    case phase::starting:
      return "starting";
    case phase::running:
      return "running";
    case phase::elsewhere:
      return "elsewhere";
    case phase::missing:
      return "missing";
    case phase::not_executable:
      return "not executable";
    case phase::paced:
      return "paced";
  }
  return "starting";
}

bool phase_from_name(const std::string& name, phase* out) {
  for (phase p : {phase::starting, phase::running, phase::elsewhere, phase::missing,
                  phase::not_executable, phase::paced})
    if (name == phase_name(p)) {
      *out = p;
      return true;
    }
  return false;
}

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

keeper_scope::keeper_scope(const char* name, bool main) : index_(-1) {
  book& b = the_book();
  {
    std::lock_guard<std::mutex> held(b.lock);
    for (size_t i = 0; i < kMaxKeepers; ++i) {
      if (b.slots[i].used) continue;
      if (b.records.size() <= i) b.records.resize(i + 1);
      b.slots[i].used = true;
      working(b.slots[i], now_ms());
      keeper_record& r = b.records[i];
      r = keeper_record{};
      r.thread = name ? name : "?";
      r.main = main;
      r.since_mono_ms = now_ms();
      r.since_wall_us = clock().wall_us();
      index_ = static_cast<int>(i);
      break;
    }
  }
  if (index_ < 0) {
    bool first = false;
    {
      std::lock_guard<std::mutex> held(b.lock);
      first = !b.full_noted;
      b.full_noted = true;
    }
    if (first) ZLOGE(__LINE__, "Sem lugar para vigiar %s", name ? name : "?");
    return;
  }
  my_index = index_;
  proc::publish_keepers();
}

keeper_scope::~keeper_scope() {
  if (index_ < 0) return;
  book& b = the_book();
  {
    std::lock_guard<std::mutex> held(b.lock);
    if (b.records[static_cast<size_t>(index_)].stuck && b.stuck > 0) --b.stuck;
    b.slots[index_].used = false;
    b.records[static_cast<size_t>(index_)].thread.clear();  // no keeper: not written
  }
  my_index = -1;
  proc::publish_keepers();
}

wait_scope::wait_scope(const char* where, int64_t deadline_ms, long pid) {
  if (my_index < 0) return;
  book& b = the_book();
  const int64_t now = now_ms();
  std::lock_guard<std::mutex> held(b.lock);
  slot& s = b.slots[my_index];
  outer_ = s.wait;
  active_ = true;
  if (pid > 0 && s.wait.pid == pid) return;  // the same program, already named
  s.wait.where = where;
  s.wait.since_ms = now;
  s.wait.deadline_ms = deadline_ms;
  s.wait.pid = pid;
  s.gone_ms = -1;
}

wait_scope::~wait_scope() {
  if (!active_) return;
  book& b = the_book();
  const int64_t now = now_ms();
  std::lock_guard<std::mutex> held(b.lock);
  slot& s = b.slots[my_index];
  const bool exempt = s.wait.exempt;
  if (outer_.where == nullptr) {
    working(s, now);  // back at work: its bound runs from now
  } else {
    s.wait = outer_;
  }
  s.wait.exempt = exempt;
}

exempt_scope::exempt_scope() {
  if (my_index < 0) return;
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  outer_ = b.slots[my_index].wait.exempt;
  b.slots[my_index].wait.exempt = true;
  active_ = true;
}

exempt_scope::~exempt_scope() {
  if (!active_) return;
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  b.slots[my_index].wait.exempt = outer_;
  b.slots[my_index].wait.since_ms = now_ms();
}

void note_missing(const proc::program_key& key, int64_t wait_ms) {
  note(key, phase::missing, 0, wait_ms);
}
void note_not_executable(const proc::program_key& key, int64_t wait_ms) {
  note(key, phase::not_executable, 0, wait_ms);
}
void note_elsewhere(const proc::program_key& key, long pid, int64_t wait_ms) {
  note(key, phase::elsewhere, pid > 0 ? pid : 0, wait_ms);
}
void note_paced(const proc::program_key& key, int64_t wait_ms) {
  note(key, phase::paced, 0, wait_ms);
}
void set_running(const proc::program_key& key, long pid) {
  change(&key, phase::running, pid > 0 ? pid : 0, 0);
}
void set_starting() { change(nullptr, phase::starting, 0, 0); }

void with_published(void (*use)(const std::vector<keeper_record>&, void*), void* context) {
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  use(b.records, context);
}

void published(std::vector<keeper_record>* out) {
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  out->clear();
  for (const keeper_record& r : b.records)
    if (!r.thread.empty()) out->push_back(r);
}

size_t stuck_count() {
  book& b = the_book();
  std::lock_guard<std::mutex> held(b.lock);
  return b.stuck;
}

size_t watch_keepers(int64_t threshold_ms) {
  book& b = the_book();
  // the programs waited for, asked of the kernel outside the lock
  long pids[kMaxKeepers] = {};
  {
    std::lock_guard<std::mutex> held(b.lock);
    for (size_t i = 0; i < kMaxKeepers; ++i)
      if (b.slots[i].used && b.slots[i].wait.where && b.slots[i].gone_ms < 0)
        pids[i] = b.slots[i].wait.pid;
  }
  bool gone[kMaxKeepers] = {};
  for (size_t i = 0; i < kMaxKeepers; ++i) gone[i] = pids[i] > 0 && program_gone(pids[i]);

  struct news {
    std::string thread, where, since;
    bool stuck;
  };
  std::vector<news> said;
  size_t stuck = 0;
  {
    std::lock_guard<std::mutex> held(b.lock);
    const int64_t now = now_ms();
    const int64_t wall_now = clock().wall_us();
    for (size_t i = 0; i < kMaxKeepers; ++i) {
      slot& s = b.slots[i];
      if (!s.used) continue;
      if (gone[i] && s.wait.pid == pids[i] && s.gone_ms < 0) s.gone_ms = now;
      keeper_record& r = b.records[i];
      const int64_t since = stuck_since(s.wait, s.gone_ms, now, threshold_ms);
      if (since >= 0 && !r.stuck) {
        r.stuck = true;
        r.stuck_since_wall_us = wall_now - (now - since) * 1000;
        r.stuck_where = s.wait.where ? s.wait.where : "work";
        said.push_back({r.thread, r.stuck_where, "", true});
      } else if (since < 0 && r.stuck) {
        r.stuck = false;
        said.push_back({r.thread, r.stuck_where, "", false});
      }
      if (r.stuck) ++stuck;
    }
    b.stuck = stuck;
  }
  for (const news& n : said) {
    if (n.stuck)
      ZLOG_FN(sev_error, kWatchFn, __LINE__, "TRAVADO: %s, esperando em %s", n.thread.c_str(),
              n.where.c_str());
    else
      ZLOG_FN(sev_info, kWatchFn, __LINE__, "Voltou: %s", n.thread.c_str());
  }
  if (!said.empty()) proc::publish_keepers();
  return stuck;
}

}  // namespace zolt::keeper_state
