// One pass of a keeper: the decision and the step that carries it out.
#include "utils/proc/keeper_step.h"

#include <cerrno>
#include <cstring>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/find_kept.h"
#include "utils/proc/shell.h"
#include "utils/system.h"

namespace zolt::proc {

// Runs one pass of a keeper thread. keeper_step tests the kept file, looks the program up only
// when the file is present, and has decide pick one action from those facts and the timing. The
// decision is logged through the job's records and noted as the keeper's state, then carried out:
// a start goes through the job, and after_run applies the start pace, while every other action
// sleeps. run_program spawns a command, waits for it and reports its start and end through the
// keeper. The keeper's pace, last_status and floor_said carry from one pass to the next.
file_test test_file(const char* path, bool tests_executable) {
  if (!u_file_exists(path)) return file_test::missing;
  if (tests_executable && !ZOLT::sSystem::IsExecutable(path)) return file_test::not_executable;
  return file_test::present;
}

// The tests run in priority order: a missing file wins over a copy found running, and the floor is
// checked only when nothing else waits. Every wait adds pause_ms; for example, missing_ms 5000 and
// pause_ms 100 give wait_ms 5100.
keeper_decision decide(const keeper_timing& t, const keeper_facts& f) {
  keeper_decision d;
  if (f.file == file_test::missing) {
    d.action = keeper_action::wait_missing;
    d.wait_ms = t.missing_ms + t.pause_ms;
  } else if (f.file == file_test::not_executable) {
    d.action = keeper_action::wait_not_executable;
    d.wait_ms = t.not_executable_ms + t.pause_ms;
  } else if (f.found != 0) {
    d.action = keeper_action::wait_elsewhere;
    d.wait_ms = t.elsewhere_ms + t.pause_ms;
    d.pid = f.found;
  } else if (t.floor == floor_rule::before_start && f.floor_left_ms > 0) {
    d.action = keeper_action::wait_floor;
    d.wait_ms = f.floor_left_ms + t.pause_ms;
  } else {
    d.action = keeper_action::start;
    d.wait_ms = t.after_run_ms + t.pause_ms;
  }
  return d;
}

// Only the after_run rule rests after a run. With before_start, decide's wait_floor serves the
// floor instead, so this returns 0.
int floor_after_run(const keeper_timing& t, int floor_left_ms) {
  return t.floor == floor_rule::after_run && floor_left_ms > 0 ? floor_left_ms : 0;
}

keeper::keeper(program_key key, std::string path, std::string exe)
    : key_(std::move(key)),
      path_(std::move(path)),
      exe_(std::move(exe)),
      entry_(waits::this_thread(), key_) {}

void keeper::note(keeper_state::phase state, long pid, int64_t wait_ms) const {
  entry_.note(state, pid, wait_ms);
}

start_mark keeper::started(long pid, int64_t since_ms) const {
  return entry_.started(pid, since_ms);
}

void keeper::ended(const start_mark& mark, int wait_status) const {
  entry_.ended(mark, wait_status);
}

void keeper_job::say(keeper& k, const keeper_decision& d) {
  // Only the three file and elsewhere waits have records. wait_floor and start log nothing here,
  // and a record with no text stays silent.
  const wait_record* r = d.action == keeper_action::wait_missing          ? &records_.missing
                         : d.action == keeper_action::wait_not_executable ? &records_.not_executable
                         : d.action == keeper_action::wait_elsewhere      ? &records_.elsewhere
                                                                          : nullptr;
  if (!r || !r->text) return;
  const logger* log = log_instance();
  if (log && log->accepts(r->severity))
    log->write_printf(r->severity, records_.function, r->line, r->text,
                      r->names_path ? k.path() : k.key().name.c_str());
}

int keeper_job::look_up(keeper& k) {
  // An empty args string is passed as null rather than as an empty argument list.
  return find_kept(k.key().name.c_str(), k.key().args.empty() ? nullptr : k.key().args.c_str(),
                   k.executable(), k.last_found(), k.query());
}

namespace {

void wait(sleep_kind kind, int ms) {
  if (kind == sleep_kind::delay)
    u_delay_ms(ms);
  else
    u_sleep_ms(ms);
}

// A timing that does not test the file treats it as present, so keeper_step goes on to the
// look-up.
file_test test_file(const keeper& k, const keeper_timing& t) {
  return t.tests_file ? proc::test_file(k.path(), t.tests_executable) : file_test::present;
}

// The keeper's state, from the decision alone (a start says its own with
// the start itself).
void note(const keeper& k, const keeper_decision& d) {
  using keeper_state::phase;
  // A start is left out here: its state comes from the keeper's started call made during the run
  // itself.
  switch (d.action) {
    case keeper_action::wait_missing:
      k.note(phase::missing, 0, d.wait_ms);
      break;
    case keeper_action::wait_not_executable:
      k.note(phase::not_executable, 0, d.wait_ms);
      break;
    case keeper_action::wait_elsewhere:
      k.note(phase::elsewhere, d.pid, d.wait_ms);
      break;
    case keeper_action::wait_floor:
      k.note(phase::paced, 0, d.wait_ms);
      break;
    case keeper_action::start:
      break;
  }
}

}  // namespace

void after_run(keeper& k, const keeper_records* records, int status, int error, int wait_ms,
               sleep_kind kind) {
  start_pace& pace = k.pace();
  pace.ended();
  k.last_status = status;
  // Status -1 with an errno is a spawn that failed. It is logged only when pace.refused() says so,
  // and any other outcome goes to not_refused.
  if (status == -1 && error != 0) {
    if (pace.refused()) {
      if (records && records->refused.text)
        ZLOG_FN(records->refused.severity, records->function, records->refused.line,
                records->refused.text, std::strerror(error));
      else
        ZLOGE(__LINE__, "Falha ao iniciar %s: %s", k.key().name.c_str(), std::strerror(error));
    }
  } else {
    pace.not_refused();
  }
  // a run that lasted the floor ends a burst of quick ends: its record may
  // come again
  if (!pace.ran_short()) k.floor_said = false;
  // A quick-end wait longer than the planned one replaces it and is published as paced. For
  // example, quick 2000 against wait_ms 1100 sleeps 2000, with u_sleep_ms whatever the sleep kind.
  const int quick = pace.quick_wait_left();
  if (quick > wait_ms) {
    k.note(keeper_state::phase::paced, 0, quick);
    u_sleep_ms(quick);
  } else {
    wait(kind, wait_ms);
  }
}

keeper_decision keeper_step(keeper& k, keeper_job& job) {
  const keeper_timing& t = job.timing();
  keeper_facts facts;
  facts.file = test_file(k, t);
  if (facts.file == file_test::present) {
    job.before_look_up(k);
    facts.found = job.look_up(k);
  }
  facts.floor_left_ms = k.pace().wait_left();
  const keeper_decision d = decide(t, facts);
  job.say(k, d);
  note(k, d);
  switch (d.action) {
    case keeper_action::start: {
      k.pace().started();
      const int status = job.start(k);
      // A withdrawn start skips after_run, so last_status and the pace's end are left untouched
      // and there is no sleep.
      if (status == kStartWithdrawn) break;
      // errno is read straight after start. run_program puts it back after its own bookkeeping, so
      // it still holds the spawn's or the wait's error.
      after_run(k, &job.records(), status, errno, d.wait_ms, t.after_run);
      // With the after_run floor, the rest that is left is published as paced and slept after the
      // ordinary wait.
      const int rest = floor_after_run(t, k.pace().wait_left());
      if (rest > 0) {
        k.note(keeper_state::phase::paced, 0, rest);
        u_sleep_ms(rest);
      }
      break;
    }
    case keeper_action::wait_missing:
    case keeper_action::wait_not_executable:
      wait(t.file_waits, d.wait_ms);
      break;
    case keeper_action::wait_elsewhere:
      u_sleep_ms(d.wait_ms);
      break;
    case keeper_action::wait_floor:
      // (a burst of refused starts has its own record: the floor's waits
      // for a start that ran)
      if (k.last_status != -1) k.floor_said = true;
      u_sleep_ms(d.wait_ms);
      break;
  }
  return d;
}

int run_program(keeper& k, const char* command) {
  // started first, so that the start is published once, with its pid
  // the run's length counts from before the spawn: the program may be well
  // under way by the time the spawn returns
  const int64_t since_ms = clock().monotonic_ms();
  const long pid = shell().spawn(command, spawn_output::inherit);
  // errno is saved at once because started may change it, and a failed spawn's error is put back
  // for the caller.
  const int spawn_error = errno;
  // started is called even when the spawn failed; the negative pid then leads to ended with status
  // -1.
  const start_mark mark = k.started(pid, since_ms);
  int status = -1;
  if (pid >= 0) {
    // The wait has no deadline. The watch judges it by the pid, so it counts as stuck only after
    // the program is seen gone and the keeper has not come back.
    waits::wait_scope waiting("program", -1, pid);
    status = shell().wait(pid);
  } else {
    errno = spawn_error;
  }
  // ended runs between the wait and the return, so errno is saved and restored for keeper_step's
  // read of it.
  const int error = errno;
  k.ended(mark, status);
  errno = error;
  return status;
}

}  // namespace zolt::proc
