// Calls per second and server CPU per call of the daemon against the
// minimal service, with 1 and 8 clients. Daemon and reference take turns
// within each round, so that a burst of load from elsewhere on the machine
// falls on both; the medians over the rounds are compared.
#include <string>

#include "scenarios.h"
#include "src/dac_audit/rule_keys.h"

namespace zat::bench {

namespace {

// CPU time comes in clock ticks (10 ms), too coarse for one window; it is
// summed over all windows of a side and divided by all their calls.
struct Side {
  std::vector<double> rate;
  double calls = 0;
  double cpuSeconds = 0;
  double busCpuSeconds = 0;
  double cpuMicros() const { return calls ? cpuSeconds * 1e6 / calls : 0; }
  double busCpuMicros() const { return calls ? busCpuSeconds * 1e6 / calls : 0; }
};

struct Case {
  std::string method;
  CallFactory daemon;
  CallFactory reference;
  Goal rateGoal;
  Goal cpuGoal;
};

// The median of the per-round ratios: each round measures both sides back to back.
double pairedRatio(const std::vector<double>& daemon, const std::vector<double>& reference) {
  std::vector<double> ratios;
  for (size_t i = 0; i < daemon.size() && i < reference.size(); ++i)
    if (reference[i] > 0) ratios.push_back(daemon[i] / reference[i]);
  return median(ratios);
}

bool measure(BenchEnv& env, Report& report, const CallFactory& f, pid_t pid, size_t clients,
             std::chrono::milliseconds window, Side* side, const std::string& what) {
  LoadOptions o;
  o.clients = clients;
  o.depth = 4;
  o.duration = window;
  o.cpuPid = pid;
  o.busPid = env.busPid();
  auto r = runLoad(env.address(), o, f);
  if (!r) {
    report.failure(what, r.error());
    return false;
  }
  if (r->errors) {
    report.failure(what, std::to_string(r->errors) + " failed calls, first: " + r->firstError);
    return false;
  }
  if (side) {
    side->rate.push_back(r->callsPerSecond());
    side->calls += static_cast<double>(r->replies);
    side->cpuSeconds += r->cpuSeconds;
    side->busCpuSeconds += r->busCpuSeconds;
  }
  return true;
}

}  // namespace

void runThroughput(BenchEnv& env, Report& report, const Settings& settings) {
  report.section(
      "Call throughput (pipelined, 4 calls in flight per client; calls/s: median of per-round ratios; CPU: "
      "totals over all rounds)");
  const std::string key(dac_audit::kAccessControlKey);
  const std::vector<Case> cases = {
      {"GetFilterKeys", plainCall(BenchEnv::daemonEndpoint(), "GetFilterKeys"),
       plainCall(BenchEnv::minimalEndpoint(), "GetFilterKeys"), Goal::atLeast(0.9), Goal::atMost(1.5)},
      {"GetRule", stringCall(BenchEnv::daemonEndpoint(), "GetRule", key),
       stringCall(BenchEnv::minimalEndpoint(), "GetRule", key), Goal::atLeast(0.8), Goal::none()},
  };
  for (const auto& c : cases) {
    for (size_t clients : {size_t{1}, size_t{8}}) {
      const std::string label = c.method + ", " + std::to_string(clients) + (clients == 1 ? " client" : " clients");
      // Warm-up: connections, caches and the pool settle before anything counts.
      if (!measure(env, report, c.daemon, env.daemonPid(), clients, settings.window / 4, nullptr, label) ||
          !measure(env, report, c.reference, env.minimalPid(), clients, settings.window / 4, nullptr, label))
        continue;
      Side daemon, reference;
      bool ok = true;
      for (int round = 0; ok && round < settings.rounds; ++round) {
        const bool daemonFirst = round % 2 == 0;
        for (int turn = 0; ok && turn < 2; ++turn) {
          const bool isDaemon = (turn == 0) == daemonFirst;
          ok = isDaemon ? measure(env, report, c.daemon, env.daemonPid(), clients, settings.window, &daemon, label)
                        : measure(env, report, c.reference, env.minimalPid(), clients, settings.window, &reference,
                                  label);
        }
      }
      if (!ok) continue;
      report.ratio(label + ": calls/s", median(daemon.rate), median(reference.rate), "/s", c.rateGoal,
                   pairedRatio(daemon.rate, reference.rate));
      report.ratio(label + ": server CPU per call", daemon.cpuMicros(), reference.cpuMicros(), "µs", c.cpuGoal);
      report.ratio(label + ": bus daemon CPU per call", daemon.busCpuMicros(), reference.busCpuMicros(), "µs",
                   Goal::none());
    }
  }
}

}  // namespace zat::bench
