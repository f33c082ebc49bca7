// zat-bench: measures the daemon against a minimal service on a private
// bus and prints the figures as Markdown.
//
//   zat-bench [--quick] [throughput] [isolation] [footprint] [flood]
//
// No scenario named: all four. --quick shortens every measurement (for a
// smoke run; its figures are noisier). Exits 1 when a target is missed.
// Needs root: the daemon runs in a private mount namespace.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <set>
#include <string>

#include "scenarios.h"

int main(int argc, char** argv) {
  using namespace zat::bench;
  Settings settings;
  std::set<std::string> chosen;
  const std::set<std::string> known = {"throughput", "isolation", "footprint", "flood"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      settings.rounds = 2;
      settings.isolationRounds = 1;
      settings.startups = 2;
      settings.latencyCalls = 500;
      settings.mixedCalls = 10000;
      settings.exportMiB = 50;
      settings.floodCallers = 500;
    } else if (known.contains(a)) {
      chosen.insert(a);
    } else {
      std::cerr << "usage: zat-bench [--quick] [throughput] [isolation] [footprint] [flood]\n";
      return 2;
    }
  }
  if (chosen.empty()) chosen = known;
  if (::geteuid() != 0) {
    std::cerr << "zat-bench: run as root (the daemon runs in a private mount namespace)\n";
    return 2;
  }

  auto env = BenchEnv::create();
  if (!env) {
    std::cerr << "zat-bench: " << env.error() << "\n";
    return 2;
  }
  if (auto r = (*env)->startDaemon(); !r) {
    std::cerr << "zat-bench: daemon: " << r.error() << "\n";
    return 2;
  }
  if (auto r = (*env)->startMinimal(); !r) {
    std::cerr << "zat-bench: " << r.error() << "\n";
    return 2;
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::cout << "## zat-bench on " << host << ", " << ::sysconf(_SC_NPROCESSORS_ONLN) << " CPUs"
            << (settings.isolationRounds == 1 ? " (quick run)" : "") << "\n";

  Report report(std::cout);
  if (chosen.contains("throughput")) runThroughput(**env, report, settings);
  if (chosen.contains("isolation")) runIsolation(**env, report, settings);
  if (chosen.contains("footprint")) runFootprint(**env, report, settings);
  if (chosen.contains("flood")) runFlood(**env, report, settings);
  std::cout << "\n" << (report.allMet() ? "All targets met." : std::to_string(report.missed()) + " target(s) missed.")
            << "\n";
  return report.allMet() ? 0 : 1;
}
