// What the timer layer costs a board: CPU time of the idle layer (pool
// initialised, the framework's two slots and a 900 s seconds timer pending)
// over a few seconds, against a thread that ticks a 500-slot pool every
// millisecond the plain way, both measured in this run; then the cost of one
// expiry test per kind against a plain memory read.
//
//   timer_idle_bench [google-benchmark flags]   (ZOLT_BENCH_WINDOW_S=2 by default)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "hal/hal.h"

namespace {

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

void sleep_s(double s) {
  timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<time_t>(s)) * 1e9)};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// The plain way: sleep 1000 us, then tick every slot of a 500-slot pool.
struct naive_pool {
  struct slot {
    unsigned char cls, in_use;
    int count;
  } slots[500] = {};
  int prescaler[3] = {9, 9, 9};
  volatile unsigned ticks = 0;

  void tick() {
    ticks = ticks + 1;
    unsigned mask = 0x04;
    if (prescaler[0] > 0) {
      --prescaler[0];
    } else {
      prescaler[0] = 9;
      mask = 0x24;
      if (prescaler[1] > 0) {
        --prescaler[1];
      } else {
        prescaler[1] = 9;
        mask = 0x2C;
        if (prescaler[2] > 0) {
          --prescaler[2];
        } else {
          prescaler[2] = 9;
          mask = 0x3C;
        }
      }
    }
    for (slot& s : slots)
      if (s.in_use && (s.cls & mask) && s.count > 0) --s.count;
  }
};

void compare_idle(double window_s) {
  // The timer layer as the daemon leaves it after start-up.
  const int threads_before = thread_count();
  HAL_Timer_Init();
  hal_timer_handle rs485 = HAL_Timer_Add2(4, "timer_enb_rs485");
  hal_timer_handle sem_dado = HAL_Timer_Add2(16, "ZOLTS4.pc_sem_dado");
  HAL_Timer_SetCount(sem_dado, 100000);
  u_timer log_clean(16, "LogClean");
  log_clean = 900;
  const int threads_started = thread_count() - threads_before;
  double cpu0 = process_cpu_ms();
  sleep_s(window_s);
  const double layer_ms = process_cpu_ms() - cpu0;
  const bool still_pending = !log_clean.Stopped() && HAL_Timer_Count(sem_dado) > 0;
  HAL_Timer_Release(rs485);
  HAL_Timer_Release(sem_dado);

  // The baseline in the same run: the 1 ms tick thread.
  static naive_pool pool;
  pool.slots[0] = {4, 1, 0};
  pool.slots[1] = {16, 1, 100000};
  std::atomic<bool> stop{false};
  cpu0 = process_cpu_ms();
  std::thread ticker([&] {
    const timespec period{0, 1000000};
    while (!stop.load(std::memory_order_relaxed)) {
      nanosleep(&period, nullptr);
      pool.tick();
    }
  });
  sleep_s(window_s);
  stop.store(true);
  ticker.join();
  const double naive_ms = process_cpu_ms() - cpu0;

  std::printf("idle over %.1f s: timer layer %.3f ms CPU, %d thread(s) started, timers %s\n",
              window_s, layer_ms, threads_started, still_pending ? "pending" : "NOT pending");
  std::printf("idle over %.1f s: 1 ms tick baseline %.3f ms CPU, %u wake-ups (%.0f/s)\n", window_s,
              naive_ms, pool.ticks, pool.ticks / window_s);
  if (layer_ms > 0)
    std::printf("ratio baseline / timer layer CPU: %.0fx\n", naive_ms / layer_ms);
  else
    std::printf("ratio baseline / timer layer CPU: timer layer used no measurable CPU\n");
}

// ---- cost of one expiry test ---------------------------------------------

volatile int plain_count = 5;

void BM_baseline_plain_read(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plain_count == 0);
}
BENCHMARK(BM_baseline_plain_read);

void BM_stopped_millis(benchmark::State& state) {
  u_timer t(4, "Read");
  t = 1000000000;
  for (auto _ : state) benchmark::DoNotOptimize(t.Stopped());
}
BENCHMARK(BM_stopped_millis);

void BM_stopped_seconds(benchmark::State& state) {
  u_timer t(16, "LogClean");
  t = 900;
  for (auto _ : state) benchmark::DoNotOptimize(t.Stopped());
}
BENCHMARK(BM_stopped_seconds);

void BM_stopped_pool_slot(benchmark::State& state) {
  u_timer t(0x20, "pool");
  t = 1000000000;
  for (auto _ : state) benchmark::DoNotOptimize(t.Stopped());
}
BENCHMARK(BM_stopped_pool_slot);

// Keeps each result's time per iteration so main can print ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios(const std::string& baseline) const {
    auto base = ns_.find(baseline);
    if (base == ns_.end() || base->second <= 0) return;
    for (const auto& [name, ns] : ns_)
      if (name != baseline)
        std::printf("%-24s %.1fx the plain read\n", name.c_str(), ns / base->second);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* w = std::getenv("ZOLT_BENCH_WINDOW_S");
  compare_idle(w ? std::atof(w) : 2.0);
  benchmark::Initialize(&argc, argv);
  HAL_Timer_Init();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios("BM_baseline_plain_read");
  benchmark::Shutdown();
  return 0;
}
