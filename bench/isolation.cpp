// Latency of GetFilterKeys, one call at a time, with nothing else in flight
// and with 32 slow calls (16 SetRule, 16 ExportLog) held by their programs.
// Idle and loaded measurements alternate over the rounds, and the samples of
// all rounds are pooled per state.
#include "proc_stats.h"
#include "scenarios.h"
#include "slow_calls.h"
#include "temp_dir.h"

namespace zat::bench {

void runIsolation(BenchEnv& env, Report& report, const Settings& settings) {
  report.section("Isolation: GetFilterKeys latency while 32 slow calls are in flight");
  test::TempDir exportDir("zat-bench-export");
  const auto factory = plainCall(BenchEnv::daemonEndpoint(), "GetFilterKeys");
  std::vector<double> idle, loaded;
  size_t threadsLoaded = 0;
  // Warm-up.
  if (auto w = measureLatencies(env.address(), settings.latencyCalls / 4, factory); !w) {
    report.failure("idle latency", w.error());
    return;
  }
  for (int round = 0; round < settings.isolationRounds; ++round) {
    auto quiet = measureLatencies(env.address(), settings.latencyCalls, factory);
    if (!quiet) return report.failure("idle latency", quiet.error());
    idle.insert(idle.end(), quiet->begin(), quiet->end());

    auto slow = SlowCalls::start(env, 16, 16, exportDir.path());
    if (!slow) return report.failure("slow calls", slow.error());
    threadsLoaded = std::max(threadsLoaded, threadCount(env.daemonPid()).value_or(0));
    auto busy = measureLatencies(env.address(), settings.latencyCalls, factory);
    auto finished = (*slow)->finish();
    if (!busy) return report.failure("latency under slow calls", busy.error());
    if (!finished) return report.failure("slow calls", finished.error());
    loaded.insert(loaded.end(), busy->begin(), busy->end());
  }
  report.ratio("median latency, slow calls vs idle", median(loaded), median(idle), "µs", Goal::none());
  report.ratio("p99 latency, slow calls vs idle", percentile(loaded, 99), percentile(idle, 99), "µs",
               Goal::atMost(2.0));
  report.value("daemon threads with the slow calls in flight", static_cast<double>(threadsLoaded), "");
}

}  // namespace zat::bench
