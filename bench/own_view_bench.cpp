// Cost of the daemon's own status view (the service manager's status line and
// the node exporter's file are made from it at each change, at most once a
// second, and every 5 minutes while nothing changes), against the work it no
// longer does, measured in the same run:
//
//   own_view        collect_own_status(): the plan in force and its settings
//                   listed, the book in memory joined to it
//   plan_from_disk  the plan built from the settings on disk (the provisioning
//                   file read twice, the files the choices test, the plan),
//                   which every own view built again before it took the plan
//                   in force
//
// The table at the end gives CPU time per view and what a view cost when it
// built its plan (own_view + plan_from_disk) as a multiple of its cost now.
//
// The supervisor's directories are made at the first use of its paths: run
// it in the sandbox,
//   tests/sandbox/zolt-sandbox build/bench/own_view_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "utils/paths.h"
#include "utils/settings.h"
#include "wd/plan.h"
#include "wd/status.h"

namespace {

void own_view(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zolt::collect_own_status().programs.size());
}
BENCHMARK(own_view);

void plan_from_disk(benchmark::State& state) {
  const std::string bin = u_AppPathBin();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zolt::current_plan(bin, zolt::read_deployment_settings(), zolt::read_provisioning())
            .plan.size());
}
BENCHMARK(plan_from_disk);

// Console table as usual, and each row's CPU time kept for the ratio.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) cpu_ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    const auto now = cpu_ns_.find("own_view"), plan = cpu_ns_.find("plan_from_disk");
    if (now == cpu_ns_.end() || plan == cpu_ns_.end() || now->second <= 0) return;
    std::printf("own view: %.1f us CPU; building its plan as well: %.1f us, %.1fx\n",
                now->second / 1000, (now->second + plan->second) / 1000,
                (now->second + plan->second) / now->second);
  }

 private:
  std::map<std::string, double> cpu_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
