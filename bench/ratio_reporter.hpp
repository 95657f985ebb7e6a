// The console report of Google Benchmark that also keeps each run's bytes per second and
// its real time per iteration, so that a benchmark can print its figures beside the
// baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) time_ns_[r.run_name.str()] = r.GetAdjustedRealTime();
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // With repetitions the median stands for the run; without, the single run does.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        median_[r.run_name.str()] = it->second;
      } else if (r.run_type == Run::RT_Iteration) {
        rate_[r.run_name.str()] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Bytes per second of the run with this name (e.g. "BM_RawSeal/1024"), if it ran.
  std::optional<double> rate(const std::string& run_name) const {
    if (auto m = median_.find(run_name); m != median_.end()) return m->second;
    if (auto r = rate_.find(run_name); r != rate_.end()) return r->second;
    return std::nullopt;
  }

  // Real time per iteration of the run with this name, in the run's time unit (ns unless
  // the benchmark sets another), if it ran.
  std::optional<double> time_per_iteration(const std::string& run_name) const {
    if (auto t = time_ns_.find(run_name); t != time_ns_.end()) return t->second;
    return std::nullopt;
  }

 private:
  std::map<std::string, double> time_ns_;
  std::map<std::string, double> rate_;
  std::map<std::string, double> median_;
};

// The main() of such a benchmark: runs the benchmarks the command line selects, then lets
// `print` write the ratios from the figures of this run.
inline int run_benchmarks_with_ratios(int argc, char** argv, void (*print)(const RatioReporter&)) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kv::bench
