// The four measurements. Each runs against a BenchEnv whose daemon and
// minimal service are running, and adds its figures to the report. Used by
// one thread.
#pragma once

#include <chrono>
#include <cstddef>

#include "bench_env.h"
#include "report.h"

namespace zat::bench {

struct Settings {
  std::chrono::milliseconds window{500};   // one throughput measurement
  int rounds = 15;                         // alternations of daemon and reference
  int isolationRounds = 6;                 // alternations of idle and loaded
  size_t latencyCalls = 2000;              // per latency measurement
  int startups = 5;
  size_t mixedCalls = 100000;
  size_t exportMiB = 300;
  size_t floodCallers = 2000;
};

void runThroughput(BenchEnv& env, Report& report, const Settings& settings);
void runIsolation(BenchEnv& env, Report& report, const Settings& settings);
void runFootprint(BenchEnv& env, Report& report, const Settings& settings);
void runFlood(BenchEnv& env, Report& report, const Settings& settings);

}  // namespace zat::bench
