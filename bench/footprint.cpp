// Memory and start-up: the daemon's idle resident size against the minimal
// service's, its growth over 100,000 mixed calls, its peak during a large
// export, and the time from starting the program to its owning its name.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "proc_stats.h"
#include "scenarios.h"
#include "src/dac_audit/rule_keys.h"
#include "temp_dir.h"

namespace zat::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Resident size once two readings a moment apart agree (start-up pages settle).
size_t settledRss(pid_t pid) {
  // Polls every 100 ms for up to 50 rounds, about 5 s, and returns the last reading if it never
  // settles. An unreadable process reads as 0 twice and so returns 0 after the first pause.
  size_t last = rssKiB(pid).value_or(0);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t now = rssKiB(pid).value_or(0);
    if (now == last) return now;
    last = now;
  }
  return last;
}

// The calls of an ordinary day, in fixed proportions per 1,000 calls taken
// in one sequence across the clients: the queries, the standard interfaces,
// refusals and malformed calls, and a few calls that run programs and write
// files (which take milliseconds each, so they are kept rare).
constexpr uint64_t kMixedPeriod = 1000;
// Refusals per period: invalid key 40, unknown method 50, missing argument
// 45, unknown property 39, existing export destination 1.
constexpr uint64_t kMixedErrorsPerPeriod = 175;

// The counter is shared by every copy of the returned factory, so one sequence runs across all
// clients and each block of 1,000 calls keeps the same mix.
CallFactory mixedCalls(const std::filesystem::path& exportDir) {
  auto next = std::make_shared<std::atomic<uint64_t>>(0);
  // The factory ignores its second argument and numbers calls with its own counter; it returns
  // sd-bus's negative error code when building fails.
  return [exportDir, next](sd_bus* bus, uint64_t, sd_bus_message** out) {
    const auto ep = BenchEnv::daemonEndpoint();
    const std::string key(dac_audit::kAccessControlKey);
    const uint64_t seq = (*next)++;
    // Slot ranges per 1,000: 0–399 GetFilterKeys, 400–699 GetRule, 700–799 Introspect, 800–849
    // GetAll, 850–861 Ping, 862–911 unknown method, 912–956 GetRule without an argument, 957–995
    // unknown property, 996–999 one call each. Sequence 4,234 lands in slot 234, GetFilterKeys.
    const uint64_t slot = seq % kMixedPeriod;
    auto call = [&](const char* iface, const char* member) {
      return sd_bus_message_new_method_call(bus, out, ep.destination.c_str(), ep.path.c_str(), iface, member);
    };
    int r;
    // GetFilterKeys needs no argument, so the bare message is complete.
    if (slot < 400) return call(ep.interface.c_str(), "GetFilterKeys");
    if (slot < 700) {
      if ((r = call(ep.interface.c_str(), "GetRule")) < 0) return r;
      return sd_bus_message_append(*out, "s", slot < 660 ? key.c_str() : "not-a-key");  // 40 refusals
    }
    if (slot < 800) return call("org.freedesktop.DBus.Introspectable", "Introspect");
    if (slot < 850) {
      if ((r = call("org.freedesktop.DBus.Properties", "GetAll")) < 0) return r;
      // GetAll of the daemon's own interface, which is expected to succeed.
      return sd_bus_message_append(*out, "s", ep.interface.c_str());
    }
    if (slot < 862) return call("org.freedesktop.DBus.Peer", "Ping");
    if (slot < 912) return call(ep.interface.c_str(), "NoSuchMethod");  // 50 refusals
    if (slot < 957) return call(ep.interface.c_str(), "GetRule");       // missing argument: 45 refusals
    if (slot < 996) {
      if ((r = call("org.freedesktop.DBus.Properties", "Get")) < 0) return r;
      return sd_bus_message_append(*out, "ss", ep.interface.c_str(), "NoSuchProperty");
    }
    if (slot == 996) {
      // A destination that exists: refused, and logged as an error with its caller chain.
      if ((r = call(ep.interface.c_str(), "ExportLog")) < 0) return r;
      // The export directory itself is the destination, so this call is refused.
      return sd_bus_message_append(*out, "sssssss", exportDir.c_str(), "", "", "", "", "", "");
    }
    if (slot == 997) {
      if ((r = call(ep.interface.c_str(), "SetRule")) < 0) return r;
      return sd_bus_message_append(*out, "sb", key.c_str(), 1);
    }
    if (slot == 998) {
      if ((r = call(ep.interface.c_str(), "ExportLog")) < 0) return r;
      // The sequence number makes each destination new: mixed-998, mixed-1998, and so on.
      const std::string dest = (exportDir / ("mixed-" + std::to_string(seq))).string();
      return sd_bus_message_append(*out, "sssssss", dest.c_str(), "", "", "", "", "", "");
    }
    // Slot 999 falls through to here.
    if ((r = call(ep.interface.c_str(), "Enable")) < 0) return r;
    return sd_bus_message_append(*out, "b", 1);
  };
}

// Writes at least `mib` MiB of whole audit-like lines to `file`, every one
// containing "chmod"; the size written, or 0 on failure.
uintmax_t writeAuditText(const std::filesystem::path& file, size_t mib) {
  // Truncating replaces any earlier content rather than appending to it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  const std::string line =
      "type=SYSCALL msg=audit(1700000000.123:4567): arch=c000003e syscall=268 success=yes exit=0 "
      "a0=ffffff9c a1=55d0 a2=1a4 items=1 ppid=1 pid=4242 auid=0 uid=0 comm=\"chmod\" exe=\"/usr/bin/chmod\" "
      "key=\"varhok_dac_access_control_modify\"\n";
  std::string chunk;
  while (chunk.size() + line.size() <= (1u << 20)) chunk += line;
  uintmax_t written = 0;
  // Whole chunks are written until at least mib MiB is reached; each chunk is a little under 1
  // MiB, so 50 MiB takes 51 chunks. A mib of 0 writes nothing and returns 0, which the caller
  // treats as failure.
  while (written < (uintmax_t{mib} << 20)) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      // A short or failed write reports the whole file as failed.
      written = 0;
      break;
    }
    written += chunk.size();
  }
  ::close(fd);
  return written;
}

struct ExportPeak {
  size_t beforeKiB = 0;
  size_t peakKiB = 0;
  uintmax_t bytes = 0;
  double seconds = 0;
};

std::expected<ExportPeak, std::string> largeExport(BenchEnv& env, const std::filesystem::path& dest,
                                                   const std::string& word) {
  ExportPeak p;
  // Measured after the size has settled, so the peak below is compared with a steady figure.
  p.beforeKiB = settledRss(env.daemonPid());
  auto bus = test::openClientBus(env.address());
  if (!bus) return std::unexpected(bus.error());
  const auto ep = BenchEnv::daemonEndpoint();
  // Samples every 5 ms, since a large export's peak may be brief.
  PeakSampler sampler(env.daemonPid(), std::chrono::milliseconds(5));
  const auto t0 = Clock::now();
  test::ScopedBusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus->get(), ep.destination.c_str(), ep.path.c_str(), ep.interface.c_str(), "ExportLog",
                             error.get(), &reply, "sssssss", dest.c_str(), "", "", word.c_str(), "", "", "");
  p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  p.peakKiB = sampler.stop().rssKiB;
  // Owns the reply so it is released on every path below.
  test::MessagePtr holder(reply);
  if (r < 0) return std::unexpected(std::string("ExportLog failed: ") + (error->message ? error->message : ""));
  std::error_code ec;
  p.bytes = std::filesystem::file_size(dest, ec);
  // The export is deleted once measured, so the second export starts from no file.
  std::filesystem::remove(dest, ec);
  return p;
}

// Each round restarts the daemon and then the minimal service, each timed until it owns its name;
// a failure in any round reports it and ends the measurement with no ratio.
void startupTimes(BenchEnv& env, Report& report, const Settings& settings) {
  std::vector<double> daemon, reference;
  for (int i = 0; i < settings.startups; ++i) {
    auto t0 = Clock::now();
    auto d = env.startDaemon();
    auto t1 = Clock::now();
    auto m = env.startMinimal();
    auto t2 = Clock::now();
    if (!d) return report.failure("daemon start-up", d.error());
    if (!m) return report.failure("minimal service start-up", m.error());
    daemon.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    reference.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  report.ratio("start-up, exec to owning the name (median)", median(daemon), median(reference), "ms", Goal::none());
}

}  // namespace

void runFootprint(BenchEnv& env, Report& report, const Settings& settings) {
  report.section("Footprint and start-up");
  startupTimes(env, report, settings);

  // Read after startupTimes, so the baselines belong to freshly started processes.
  const size_t idleThreads = threadCount(env.daemonPid()).value_or(0);
  const size_t idleFds = fdCount(env.daemonPid()).value_or(0);
  const size_t idleKiB = settledRss(env.daemonPid());
  const size_t minimalKiB = settledRss(env.minimalPid());
  report.ratio("idle RSS against the minimal service", static_cast<double>(idleKiB),
               static_cast<double>(minimalKiB), "KiB", Goal::atMost(1.5));
  report.value("idle threads", static_cast<double>(idleThreads), "");

  const auto idleMappings = rssByMapping(env.daemonPid());
  test::TempDir exportDir("zat-bench-export");
  LoadOptions o;
  o.clients = 8;
  o.depth = 4;
  o.totalCalls = settings.mixedCalls;
  auto mixed = runLoad(env.address(), o, mixedCalls(exportDir.path()));
  if (!mixed) return report.failure("mixed calls", mixed.error());
  const size_t afterKiB = rssKiB(env.daemonPid()).value_or(0);
  const size_t busyThreads = threadCount(env.daemonPid()).value_or(0);
  // Integer division counts whole periods only: 100,000 calls expect 100 × 175 = 17,500 refusals,
  // a quick run of 10,000 expects 1,750.
  const uint64_t expectedErrors = settings.mixedCalls / kMixedPeriod * kMixedErrorsPerPeriod;
  report.value(std::to_string(mixed->replies) + " mixed calls: calls/s", mixed->callsPerSecond(), "/s");
  report.value("mixed calls: error replies (expected " + std::to_string(expectedErrors) + ")",
               static_cast<double>(mixed->errors), "", Goal::atMost(static_cast<double>(expectedErrors)));
  // Stricter than the goal above: fewer errors than expected are also reported, since a refusal
  // that did not happen means a call behaved differently.
  if (mixed->errors != expectedErrors) report.failure("mixed calls", "unexpected errors, first: " + mixed->firstError);
  report.value("RSS growth right after the mixed calls", static_cast<double>(afterKiB) - idleKiB, "KiB");
  report.value("threads right after the mixed calls", static_cast<double>(busyThreads), "");
  // The workers retire after 10 s idle; the steady size is measured once they have.
  test::pollUntil(test::within(std::chrono::seconds(30)),
                  [&] { return threadCount(env.daemonPid()).value_or(0) <= idleThreads; });
  const size_t settledKiB = settledRss(env.daemonPid());
  report.value("RSS growth after the mixed calls, workers retired", static_cast<double>(settledKiB) - idleKiB,
               "KiB", Goal::atMost(1024));
  report.note("largest changes: " + largestGrowth(idleMappings, rssByMapping(env.daemonPid()), 6));
  report.value("threads after retirement (idle: " + std::to_string(idleThreads) + ")",
               static_cast<double>(threadCount(env.daemonPid()).value_or(0)), "",
               Goal::atMost(static_cast<double>(idleThreads)));
  report.value("open descriptors after the mixed calls (idle: " + std::to_string(idleFds) + ")",
               static_cast<double>(fdCount(env.daemonPid()).value_or(0)), "",
               Goal::atMost(static_cast<double>(idleFds)));

  // The search double copies this file to its standard output.
  auto& doubles = env.dac().doubles();
  // The double is set up first, and the large text is written to its control path afterwards.
  doubles.set("ausearch", {.stdoutText = "placeholder\n"});
  const auto source = doubles.dir() / "control" / "ausearch" / "stdout";
  // The size actually written is kept as the goal, since writeAuditText rounds up to whole chunks.
  const uintmax_t sourceBytes = writeAuditText(source, settings.exportMiB);
  if (sourceBytes == 0) return report.failure("large export", "cannot write " + source.string());
  // Two exports: with no word, and with "chmod", under distinct destination names.
  for (const std::string word : {"", "chmod"}) {
    auto e = largeExport(env, exportDir / (word.empty() ? "large" : "large-word"), word);
    if (!e) {
      report.failure("large export", e.error());
      continue;
    }
    const std::string label = word.empty() ? "export" : "export through grep";
    // Every line holds the word, so both ways the whole log must arrive.
    report.value(label + ": MiB written", static_cast<double>(e->bytes) / (1 << 20), "MiB",
                 Goal::atLeast(static_cast<double>(sourceBytes) / (1 << 20)));
    report.value(label + ": seconds", e->seconds, "s");
    report.value(label + ": RSS peak above the size before it", static_cast<double>(e->peakKiB) - e->beforeKiB,
                 "KiB", Goal::atMost(1024));
  }
  // The double goes back to its defaults before its source file is removed.
  doubles.reset("ausearch");
  std::error_code ec;
  std::filesystem::remove(source, ec);
}

}  // namespace zat::bench
