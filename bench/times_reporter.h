// The console reporter of the benchmarks that print a summary (ratios against a floor) after
// Google Benchmark's own table: it keeps each run's adjusted real and CPU time per iteration,
// in the benchmark's unit, by run name ("Name/args/real_time" for UseRealTime runs).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamblo::bench {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        real_[run.benchmark_name()] = run.GetAdjustedRealTime();
        cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The run's real or CPU time per iteration, or nullopt when it did not run.
  std::optional<double> Real(const std::string& name) const { return Find(real_, name); }
  std::optional<double> CPU(const std::string& name) const { return Find(cpu_, name); }

 private:
  static std::optional<double> Find(const std::map<std::string, double>& m,
                                    const std::string& name) {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, double> real_;
  std::map<std::string, double> cpu_;
};

// Runs the registered benchmarks with the command line's flags into reporter; false (after
// saying why) when the command line holds flags it does not know.
inline bool RunBenchmarks(int* argc, char** argv, TimesReporter& reporter) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace tamblo::bench
