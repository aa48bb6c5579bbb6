// The telephony server keeper: keeps Asterisk running from whichever of its
// two installation layouts is present, with a fresh message log at each start.
#include "utils/clock.h"
#include "utils/console.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/history.h"
#include "utils/proc/keeper_state.h"
#include "utils/proc/start_pace.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "wd/message_log.h"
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

void asterisk_pass(const asterisk_layout& layout, start_pace& pace) {
  // a branch's wait and the pause after every pass, as one sleep
  int wait_ms = 500;
  if (!u_file_exists(layout.executable)) {
    ZLOG_FN(sev_info, kAsteriskFn, __LINE__, "ASTERISK NAO EXISTE");
    wait_ms += 10000;
    keeper_state::note_missing({"asterisk", ""}, wait_ms);
  } else if (const int found = ZOLT::sSystem::FindProcess("asterisk"); found != 0) {
    // -1 (the process table could not be read) counts as running too: a
    // start on every pass would pile up servers
    ZLOG_FN(sev_info, kAsteriskFn, __LINE__, "JA ESTA RODANDO: ASTERISK");
    wait_ms += 5000;
    keeper_state::note_elsewhere({"asterisk", ""}, found, wait_ms);
  } else if (pace.wait_left() > 0) {
    // started less than the floor ago and gone already: it dies at once,
    // and is looked at again when the floor has passed
    wait_ms += pace.wait_left();
    keeper_state::note_paced({"asterisk", ""}, wait_ms);
  } else {
    pace.started();
    ZOLT::sSystem::KillAll("asterisk");
    reset_message_log(asterisk_message_log);
    proc::run_program({"asterisk", ""}, layout.command);
  }
  u_sleep_ms(wait_ms);
}

}  // namespace zolt

namespace ZOLT {

void tkAsterisk() {
  sSystem::SetThreadName("Asterisk");
  const zolt::asterisk_layout& layout = zolt::choose_asterisk_layout();
  zolt::start_pace pace;
  for (;;) zolt::asterisk_pass(layout, pace);
}

void ZOLTWd::tkAsterisk() {
  zolt::start_thread_retrying("tkAsterisk", [] { ::ZOLT::tkAsterisk(); });
}

}  // namespace ZOLT
