// The telephony server keeper: keeps Asterisk running from whichever of its
// two installation layouts is present, with a fresh message log at each start.
#include "utils/clock.h"
#include "utils/console.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/keeper_step.h"
#include "utils/proc/start_pace.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "wd/keeper.h"
#include "wd/message_log.h"
#include "wd/program_table.h"
#include "wd/supervisor.h"
#include "wd/telephony.h"

namespace zolt {

namespace {
// The records belong to the keeper's thread body, whichever pass writes them.
constexpr const char* kAsteriskFn = "void ZOLT::tkAsterisk()";
}  // namespace

const asterisk_layout kAsteriskLayouts[2] = {
    {"/zolt/app/asterisk16.2.1/sbin/asterisk",
     "LD_LIBRARY_PATH=/zolt/app/asterisk16.2.1/lib /zolt/app/asterisk16.2.1/sbin/asterisk -C "
     "/zolt/app/asterisk16.2.1/etc/asterisk/asterisk.conf"},
    {"/opt/BraskTecnologia/app/asterisk/sbin/asterisk",
     "LD_LIBRARY_PATH=/opt/BraskTecnologia/app/asterisk/lib "
     "/opt/BraskTecnologia/app/asterisk/sbin/asterisk -C /var/zolt/.etc/asterisk/asterisk.conf"},
};

const asterisk_layout& choose_asterisk_layout() {
  return u_file_exists(kAsteriskLayouts[0].executable) ? kAsteriskLayouts[0] : kAsteriskLayouts[1];
}

const asterisk_layout& asterisk_layout_of(const std::string& executable) {
  for (const asterisk_layout& layout : kAsteriskLayouts)
    if (executable == layout.executable) return layout;
  return choose_asterisk_layout();
}

namespace {

// Missing 10 s, running 5 s, a start less than the floor after the last the
// rest of the floor, and 500 ms after every pass, in one sleep.
constexpr proc::keeper_timing kAsteriskTiming{.missing_ms = 10000,
                                              .elsewhere_ms = 5000,
                                              .pause_ms = 500,
                                              .floor = proc::floor_rule::before_start,
                                              .tests_executable = false};

const proc::keeper_records kAsteriskRecords{kAsteriskFn,
                                            {sev_info, 39, "ASTERISK NAO EXISTE"},
                                            {},
                                            {sev_info, 45, "JA ESTA RODANDO: ASTERISK"},
                                            {},
                                            {}};

class asterisk_job : public proc::keeper_job {
 public:
  explicit asterisk_job(const asterisk_layout& layout)
      : keeper_job(kAsteriskTiming, kAsteriskRecords), layout_(layout) {}
  int start(proc::keeper& k) override {
    ZOLT::sSystem::KillAll(kAsteriskName);
    reset_message_log(asterisk_message_log);
    return proc::run_program(k, layout_.command);
  }

 private:
  const asterisk_layout& layout_;
};

}  // namespace

void asterisk_pass(proc::keeper& k, const asterisk_layout& layout) {
  // (-1, a process table that cannot be read, counts as running: a start on
  // every pass would pile up servers)
  asterisk_job job(layout);
  proc::keeper_step(k, job);
}

}  // namespace zolt

namespace ZOLT {

void tkAsterisk() {
  sSystem::SetThreadName("Asterisk");
  // the layout the plan in force chose
  constexpr const zolt::program_row& row =
      zolt::row_of<&ZOLTWd::tkAsterisk>(zolt::program_choice::asterisk_layout);
  const zolt::kept_instance plan = zolt::plan_entry_of(row);
  const zolt::asterisk_layout& layout = zolt::asterisk_layout_of(plan.path);
  zolt::proc::keeper k = zolt::keeper_of(plan);
  for (;;) zolt::asterisk_pass(k, layout);
}

void ZOLTWd::tkAsterisk() {
  zolt::start_thread_retrying("tkAsterisk", [] { ::ZOLT::tkAsterisk(); });
}

}  // namespace ZOLT
