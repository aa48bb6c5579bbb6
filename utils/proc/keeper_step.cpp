// One pass of a keeper: the decision and the step that carries it out.
#include "utils/proc/keeper_step.h"

#include <cerrno>
#include <cstring>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/keeper_state.h"
#include "utils/system.h"

namespace zolt::proc {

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

int floor_after_run(const keeper_timing& t, int floor_left_ms) {
  return t.floor == floor_rule::after_run && floor_left_ms > 0 ? floor_left_ms : 0;
}

void keeper_job::say(const keeper_decision& d) {
  const wait_record* r = d.action == keeper_action::wait_missing          ? &records_.missing
                         : d.action == keeper_action::wait_not_executable ? &records_.not_executable
                         : d.action == keeper_action::wait_elsewhere      ? &records_.elsewhere
                                                                          : nullptr;
  if (!r || !r->text) return;
  const logger* log = log_instance();
  if (log && log->accepts(r->severity))
    log->write_printf(r->severity, records_.function, r->line, r->text,
                      r->names_path ? path_ : key_.name.c_str());
}

int keeper_job::look_up() {
  return ZOLT::sSystem::FindProcess(key_.name.c_str(),
                                    key_.args.empty() ? nullptr : key_.args.c_str(), executable());
}

namespace {

void wait(sleep_kind kind, int ms) {
  if (kind == sleep_kind::delay)
    u_delay_ms(ms);
  else
    u_sleep_ms(ms);
}

file_test test_file(const keeper_job& job) {
  if (!u_file_exists(job.path())) return file_test::missing;
  if (job.timing().tests_executable && !ZOLT::sSystem::IsExecutable(job.path()))
    return file_test::not_executable;
  return file_test::present;
}

// The keeper's state, from the decision alone: once a pass, here.
void note(const program_key& key, const keeper_decision& d) {
  switch (d.action) {
    case keeper_action::wait_missing:
      keeper_state::note_missing(key, d.wait_ms);
      break;
    case keeper_action::wait_not_executable:
      keeper_state::note_not_executable(key, d.wait_ms);
      break;
    case keeper_action::wait_elsewhere:
      keeper_state::note_elsewhere(key, d.pid, d.wait_ms);
      break;
    case keeper_action::wait_floor:
      keeper_state::note_paced(key, d.wait_ms);
      break;
    case keeper_action::start:
      // the start itself says it (run_program)
      break;
  }
}

}  // namespace

void after_run(start_pace& pace, const program_key& key, int status, int error, int wait_ms,
               sleep_kind kind) {
  pace.ended();
  if (status == -1 && error != 0) {
    if (pace.refused())
      ZLOGE(__LINE__, "Falha ao iniciar %s: %s", key.name.c_str(), std::strerror(error));
  } else {
    pace.not_refused();
  }
  const int quick = pace.quick_wait_left();
  if (quick > wait_ms) {
    keeper_state::note_paced(key, quick);
    u_sleep_ms(quick);
  } else {
    wait(kind, wait_ms);
  }
}

keeper_decision keeper_step(keeper_job& job, start_pace& pace) {
  const keeper_timing& t = job.timing();
  keeper_facts facts;
  facts.file = test_file(job);
  if (facts.file == file_test::present) {
    job.before_look_up();
    facts.found = job.look_up();
  }
  facts.floor_left_ms = pace.wait_left();
  const keeper_decision d = decide(t, facts);
  job.say(d);
  note(job.key(), d);
  switch (d.action) {
    case keeper_action::start: {
      pace.started();
      const int status = job.start();
      after_run(pace, job.key(), status, errno, d.wait_ms, t.after_run);
      const int rest = floor_after_run(t, pace.wait_left());
      if (rest > 0) {
        keeper_state::note_paced(job.key(), rest);
        u_sleep_ms(rest);
      }
      break;
    }
    case keeper_action::wait_missing:
    case keeper_action::wait_not_executable:
      wait(t.file_waits, d.wait_ms);
      break;
    case keeper_action::wait_elsewhere:
    case keeper_action::wait_floor:
      u_sleep_ms(d.wait_ms);
      break;
  }
  return d;
}

}  // namespace zolt::proc
