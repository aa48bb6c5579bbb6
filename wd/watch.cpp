// The watch loop of the daemon's main thread.
#include "wd/watch.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/proc/book.h"
#include "utils/proc/child_wait.h"
#include "utils/waits.h"
#include "utils/service_notify.h"
#include "utils/thread.h"
#include "wd/metrics.h"

namespace zolt {

namespace {

// The views outside the history file are written at most this often: a
// restart storm is one write a second, not one per start.
constexpr int64_t kViewFloorMs = 1000;

bool textfile_dir_exists() {
  struct stat st {};
  return ::lstat(kTextfileDir, &st) == 0 && S_ISDIR(st.st_mode);
}

// The node exporter's file and the manager's status line, from one report.
void publish_views(bool to_folder, std::string& last_status) {
  const status_report report = collect_own_status();
  if (to_folder) publish_metrics_file(report);
  const std::string line = status_line(report);
  if (line != last_status && notifier().send("STATUS=" + line)) last_status = line;
}

constexpr const char* kWatchFn = "void zolt::keeper_state::watch_keepers()";

// The heap after a burst of work (start-up, a restart storm, the views it
// made): once the book has been quiet for kHeapSettleMs, the pages freed in
// the middle of the heap go back to the system, once a burst. Looked at on
// the watch's own wake-ups: it adds none.
constexpr int64_t kHeapSettleMs = 10000;
class heap_settling {
 public:
  void look(uint64_t publications, int64_t now) {
    if (publications != seen_) {
      seen_ = publications;
      changed_ms_ = now;
      trimmed_ = false;
    } else if (!trimmed_ && now - changed_ms_ >= kHeapSettleMs) {
      malloc_trim(0);
      trimmed_ = true;
    }
  }

 private:
  uint64_t seen_ = static_cast<uint64_t>(-1);
  int64_t changed_ms_ = 0;
  bool trimmed_ = false;
};

}  // namespace

size_t watch_threads(int64_t threshold_ms, thread_watch& memory) {
  std::vector<waits::news>& said = memory.said;
  const size_t stuck = waits::watch_waits(threshold_ms, &said);
  for (const waits::news& n : said) {
    if (n.what == waits::news::kind::stuck)
      ZLOG_FN(sev_error, kWatchFn, __LINE__, "TRAVADO: %s, esperando em %s",
              n.thread.name.c_str(), n.where.c_str());
    else if (n.what == waits::news::kind::back)
      ZLOG_FN(sev_info, kWatchFn, __LINE__, "Voltou: %s", n.thread.name.c_str());
  }
  // the book learns of the threads from the watch alone: one publication
  proc::note_threads(said);
  return stuck;
}

watch_timing watch_timing_for(uint64_t watchdog_us) {
  if (watchdog_us == 0) return {15000, 0, waits::kStuckAfterMs};
  const int64_t period_ms = static_cast<int64_t>(std::min<uint64_t>(watchdog_us / 1000, 3600000));
  const int64_t ping_ms = std::max<int64_t>(period_ms / 2, 1);
  return {std::min<int64_t>(15000, ping_ms), ping_ms,
          std::clamp<int64_t>(period_ms, 1000, waits::kStuckAfterMs)};
}

std::string status_line(const status_report& r) {
  // the kept programs only: a row the settings leave off is none of these
  size_t kept = 0, running = 0, missing = 0;
  for (const status_program& p : r.programs) {
    if (!p.off.empty()) continue;
    ++kept;
    running += !p.processes.empty();
    missing += p.state == "missing" || p.state == "not executable";
  }
  std::string line = std::to_string(kept) + " kept, " + std::to_string(running) +
                     " running, " + std::to_string(missing) + " missing";
  if (r.keepers_stuck > 0) line += ", " + std::to_string(r.keepers_stuck) + " STUCK";
  return line;
}

void run_watch(const std::atomic<bool>* stop) {
  service_notifier& n = notifier();
  const watch_timing t = watch_timing_for(n.watchdog_us());
  int64_t next_ping = clock().monotonic_ms();
  int64_t next_view = 0;
  uint64_t seen = static_cast<uint64_t>(-1);
  std::string last_status;
  thread_watch threads;  // its buffer is reused: an idle pass allocates nothing
  // the node exporter's file is written again at least this often, changed
  // or not, so that its age tells a silent daemon from a quiet one
  int64_t next_heartbeat = 0;
  heap_settling heap;
  while (!stop || !stop->load()) {
    int64_t now = clock().monotonic_ms();
    const size_t stuck = watch_threads(t.threshold_ms, threads);
    // a command SIGKILL had not ended is reaped once it has
    proc::reap_ended_commands();
    heap.look(proc::publications(), now);
    if (t.ping_ms > 0 && now >= next_ping) {
      // a stuck keeper stops the pings: the manager then replaces the daemon
      if (stuck == 0) n.send("WATCHDOG=1");
      next_ping = now + t.ping_ms;
    }
    const bool to_folder = textfile_dir_exists();
    const bool views = to_folder || n.enabled();
    const uint64_t current = proc::publications();
    const bool heartbeat_due = to_folder && now >= next_heartbeat;
    const bool pending = views && (current != seen || heartbeat_due);
    if (pending && now >= next_view) {
      seen = current;
      publish_views(to_folder, last_status);
      now = clock().monotonic_ms();
      next_view = now + kViewFloorMs;
      if (to_folder) next_heartbeat = now + metrics_heartbeat_ms();
    } else if (!views) {
      seen = current;
    }
    int64_t until = now + t.wake_ms;
    if (t.ping_ms > 0) until = std::min(until, next_ping);
    // an end its keeper has not written with a start since
    if (const int64_t end_due = proc::write_late_end(now); end_due > 0)
      until = std::min(until, now + end_due);
    if (views && seen != proc::publications()) {
      u_sleep_ms(static_cast<int>(std::max<int64_t>(std::min(until, next_view) - now, 1)));
    } else {
      proc::wait_for_publication(seen, until - now);
    }
  }
}

struct startup_watch::shared {
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable ended_cv;
  bool ended = false;
};

startup_watch::startup_watch() : shared_(new shared) {
  shared* s = shared_;
  const int rc = start_thread([s] {
    run_watch(&s->stop);
    std::lock_guard<std::mutex> held(s->lock);
    s->ended = true;
    s->ended_cv.notify_all();
  });
  if (rc != 0) {
    ZLOGE(__LINE__, "Falha ao criar a thread de vigia: %s", std::strerror(rc));
    s->ended = true;
  }
}

startup_watch::~startup_watch() {
  shared_->stop.store(true);
  proc::interrupt_publication_waits();
  std::unique_lock<std::mutex> held(shared_->lock);
  shared_->ended_cv.wait(held, [this] { return shared_->ended; });
  held.unlock();
  delete shared_;
}

}  // namespace zolt
