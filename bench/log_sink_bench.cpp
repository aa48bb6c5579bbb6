// What one log call costs: our logger + formatter + rolling file sink (one
// write() per record) beside a synchronous rotating file logger of spdlog with
// the same line text and the same 10 MiB x 5 files rotation, measured in the
// same run with 1 and 30 writer threads. spdlog is shown twice: as it comes
// (its file is stdio-buffered, so a killed process loses what sits in the
// buffer) and flushed after every line, which gives the same durability as
// ours. The table at the end prints lines per second and the ratios.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "utils/log/logger.h"
#include "utils/log/rolling_file_sink.h"

#ifdef ZOLT_HAVE_SPDLOG
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

constexpr size_t kMaxSize = 10485760;
constexpr int kMaxFiles = 5;
const char kPath[] = "/var/zolt/bin/zolt-devices.exe";

std::string g_dir;

namespace keeper {
// The shape of a typical record: "[keeper::pass@120] Start: /var/zolt/bin/zolt-devices.exe 17".
void pass(int i) { ZLOGI(120, "Start: %s %d", kPath, i); }
}  // namespace keeper

void ours(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) keeper::pass(i++);
  state.SetItemsProcessed(state.iterations());
}

#ifdef ZOLT_HAVE_SPDLOG
std::shared_ptr<spdlog::logger> g_spd, g_spd_flush;

std::shared_ptr<spdlog::logger> make_spdlog(const char* name, bool flush_each) {
  // spdlog keeps the live file plus max_files older ones: 4 gives five files.
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      g_dir + "/" + name + "/zolt-wd.log", kMaxSize, kMaxFiles - 1);
  auto log = std::make_shared<spdlog::logger>(name, sink);
  // Same columns as ours: local time with ms, level in five columns, thread,
  // [function@line], message.
  log->set_pattern("%Y-%m-%d %H:%M:%S.%e %-5!l [%t] [%!@%#] %v");
  log->set_level(spdlog::level::trace);
  if (flush_each) log->flush_on(spdlog::level::trace);
  return log;
}

void spd(benchmark::State& state, spdlog::logger* log) {
  int i = 0;
  for (auto _ : state)
    log->log(spdlog::source_loc{__FILE__, 120, "keeper::pass"}, spdlog::level::info, "Start: {} {}",
             kPath, i++);
  state.SetItemsProcessed(state.iterations());
}
#endif

// Console table as usual, and the lines per second of each run kept for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[{r.run_name.function_name, r.threads}] = it->second.value;
    }
  }
  void print_ratios() const {
    std::printf("\n%-8s %16s %16s %16s %12s %12s\n", "threads", "ours lines/s", "spdlog lines/s",
                "spdlog+flush/s", "ours/spdlog", "ours/+flush");
    for (int threads : {1, 30}) {
      double o = get("ours", threads), s = get("spdlog", threads), f = get("spdlog_flush_each", threads);
      std::printf("%-8d %16.0f %16.0f %16.0f %12.2f %12.2f\n", threads, o, s, f, s > 0 ? o / s : 0.0,
                  f > 0 ? o / f : 0.0);
    }
  }

 private:
  double get(const std::string& name, int threads) const {
    auto it = rate_.find({name, threads});
    return it == rate_.end() ? 0.0 : it->second;
  }
  std::map<std::pair<std::string, int>, double> rate_;
};

void make_dir(const std::string& path) { ::mkdir(path.c_str(), 0755); }

void remove_tree(const std::string& path) {
  ::nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/zolt-log-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  make_dir(g_dir + "/ours");

  // Ours through instance 0, as every ZLOG call site reaches it.
  static zolt::rolling_file_sink file((g_dir + "/ours/zolt-wd.log").c_str(), kMaxSize, kMaxFiles);
  static zolt::logger log;
  log.add_sink(&file);
  zolt::install_log_instance(&log);

#ifdef ZOLT_HAVE_SPDLOG
  make_dir(g_dir + "/spdlog");
  make_dir(g_dir + "/spdlog_flush_each");
  g_spd = make_spdlog("spdlog", false);
  g_spd_flush = make_spdlog("spdlog_flush_each", true);
#endif
  for (int threads : {1, 30}) {
    benchmark::RegisterBenchmark("ours", ours)->Threads(threads)->UseRealTime();
#ifdef ZOLT_HAVE_SPDLOG
    benchmark::RegisterBenchmark("spdlog", spd, g_spd.get())->Threads(threads)->UseRealTime();
    benchmark::RegisterBenchmark("spdlog_flush_each", spd, g_spd_flush.get())
        ->Threads(threads)
        ->UseRealTime();
#endif
  }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
#ifndef ZOLT_HAVE_SPDLOG
  std::printf("spdlog not found at build time: no baseline in this run\n");
#endif

  zolt::install_log_instance(nullptr);
#ifdef ZOLT_HAVE_SPDLOG
  g_spd.reset();
  g_spd_flush.reset();
#endif
  remove_tree(g_dir);
  benchmark::Shutdown();
  return 0;
}
