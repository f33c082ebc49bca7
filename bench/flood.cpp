// 2,000 callers at once, of three kinds: callers that make a few quick calls
// and one slow call each and wait for their answers, callers that send
// calls and never read a reply, and callers that leave the bus while their
// calls are still held. Meanwhile a probe keeps calling GetFilterKeys. The
// slow calls' programs are held until every quick call of the waiting
// callers has been answered, so the worker pool is full for the whole flood.
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "connection.h"
#include "proc_stats.h"
#include "scenarios.h"
#include "src/dac_audit/rule_keys.h"
#include "temp_dir.h"

namespace zat::bench {

namespace {

using Clock = std::chrono::steady_clock;
// The 300 s reply timeout equals the 120 s and 180 s deadlines of floodOnce added together, so a
// held slow call is still pending, not timed out by its own caller, for as long as floodOnce waits
// for it.
constexpr uint64_t kTimeoutUs = 300ull * 1000 * 1000;
// floodOnce splits the callers over these threads by index, so caller i is opened and driven by
// thread i % 4.
constexpr size_t kLoopThreads = 4;
// Each caller that never reads sends this many calls, half GetFilterKeys and half Introspect,
// whose replies stay unread on its connection.
constexpr int kUnreadCalls = 32;

enum class Kind { Waiting, NeverReads, Leaves };

// Callers are typed by index modulo 5: remainders 0, 1 and 2 wait, 3 never reads, 4 leaves. With
// 2,000 callers that is 1,200 waiting, 400 that never read and 400 that leave.
Kind kindOf(size_t i) {
  switch (i % 5) {
    case 3:
      return Kind::NeverReads;
    case 4:
      return Kind::Leaves;
    default:
      return Kind::Waiting;
  }
}

// Shared by the four loop threads, onReply and the polling in floodOnce; the counts are atomics
// because they are bumped and read from different threads at once, while firstError is guarded by
// mu.
struct Counters {
  std::atomic<size_t> quickSent{0}, quickAnswered{0}, quickFailed{0};
  std::atomic<size_t> slowSent{0}, slowAnswered{0}, slowFailed{0};
  std::atomic<size_t> connected{0}, connectFailed{0};
  std::atomic<bool> opened{false};
  // Set by floodOnce once every slow call is answered; each loop thread leaves its event loop when
  // it sees it.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string firstError;
  // Keeps only the first message noted, whether an error reply, a failed send or a failed
  // connection; later ones are dropped.
  void note(const std::string& e) {
    std::lock_guard lk(mu);
    if (firstError.empty()) firstError = e;
  }
};

// Passed as userdata to onReply to pick the quick or slow counters; each loop thread keeps its two
// tags in its own frame, which stays alive until stop is set, so they outlive the calls that point
// at them.
struct ReplyTag {
  Counters* counters;
  bool slow;
};

// An answer counts as answered whether it succeeded or failed, and failures are also counted
// apart, so reportCalls can subtract them. Returning 0 lets sd-bus carry on dispatching.
int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* tag = static_cast<ReplyTag*>(userdata);
  auto& c = *tag->counters;
  // A null name matches any error reply, not one particular error.
  const bool failed = sd_bus_message_is_method_error(m, nullptr);
  if (failed) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    // Either part of the error may be absent; a missing name prints as "?" and a missing message
    // as nothing.
    c.note(std::string(e && e->name ? e->name : "?") + ": " + (e && e->message ? e->message : ""));
  }
  (tag->slow ? c.slowAnswered : c.quickAnswered).fetch_add(1);
  if (failed) (tag->slow ? c.slowFailed : c.quickFailed).fetch_add(1);
  return 0;
}

// Builds and sends calls to the daemon on a bus it does not own; the loop thread keeps or closes
// the connection.
class Caller {
 public:
  Caller(sd_bus* bus, Counters* c, const std::filesystem::path* exportDir)
      : bus_(bus), c_(c), exportDir_(exportDir) {}

  // A call whose reply, if any, is counted as quick or slow (or ignored when tag is null).
  bool send(const char* member, const char* iface, const ReplyTag* tag, const char* sig = nullptr,
            const char* s = nullptr, int b = 0) {
    const auto ep = BenchEnv::daemonEndpoint();
    sd_bus_message* raw = nullptr;
    // The destination and path are always the daemon's; iface only overrides the interface, which
    // Introspect needs.
    int r = sd_bus_message_new_method_call(bus_, &raw, ep.destination.c_str(), ep.path.c_str(),
                                           iface ? iface : ep.interface.c_str(), member);
    // Owning the message here releases it on every return path below, failed or not.
    test::MessagePtr m(raw);
    // Only the signatures "s", "sb" and "sssssss" add arguments; for "sssssss" only the first
    // string is s and the other six are empty.
    if (r >= 0 && sig && std::string_view(sig) == "s") r = sd_bus_message_append(raw, "s", s);
    if (r >= 0 && sig && std::string_view(sig) == "sb") r = sd_bus_message_append(raw, "sb", s, b);
    if (r >= 0 && sig && std::string_view(sig) == "sssssss")
      r = sd_bus_message_append(raw, "sssssss", s, "", "", "", "", "", "");
    if (r < 0) return false;
    if (tag) {
      // A null slot leaves the pending call to the bus itself, so it lives as long as the
      // connection, and onReply runs when the thread's event loop dispatches the reply.
      r = sd_bus_call_async(bus_, nullptr, raw, &onReply, const_cast<ReplyTag*>(tag), kTimeoutUs);
    } else {
      // Without a tag the call is sent with no reply handler, so its reply, if any, is never
      // counted.
      r = sd_bus_send(bus_, raw, nullptr);
    }
    if (r < 0) {
      c_->note(std::string("send: ") + std::strerror(-r));
      return false;
    }
    // Sent is counted only after the call is queued, so a failed send never leaves floodOnce
    // waiting for an answer that cannot come.
    if (tag) (tag->slow ? c_->slowSent : c_->quickSent).fetch_add(1);
    return true;
  }

  // The counter is static, so names are unique across all callers, threads and both floods; the
  // second flood continues the numbering rather than reusing names already written to exportDir.
  std::string exportPath() { return (*exportDir_ / ("flood-" + std::to_string(serial_++))).string(); }

 private:
  sd_bus* bus_;
  Counters* c_;
  const std::filesystem::path* exportDir_;
  static inline std::atomic<uint64_t> serial_{0};
};

// One of the threads that open, drive and finally close a share of the callers.
void loopThread(const std::string& address, size_t first, size_t count, size_t stride, Counters* c,
                const std::filesystem::path* exportDir) {
  sd_event* rawEvent = nullptr;
  // Without an event loop the thread returns before opening any caller, so connected plus
  // connectFailed never reaches the caller count and the quick wait in floodOnce runs to its
  // deadline.
  if (sd_event_new(&rawEvent) < 0) return;
  std::unique_ptr<sd_event, decltype(&sd_event_unref)> event(rawEvent, &sd_event_unref);
  const ReplyTag quick{c, false}, slow{c, true};
  const std::string key(dac_audit::kAccessControlKey);
  // Holds the waiting and never-reading connections open until the thread ends; leaving callers
  // are closed at once and not kept.
  std::vector<test::BusPtr> kept;
  for (size_t k = 0; k < count; ++k) {
    // Stride interleaves the callers: with a stride of 4, thread 1 takes callers 1, 5, 9 and so
    // on.
    const size_t i = first + k * stride;
    auto bus = test::openClientBus(address);
    // A failed connection is counted and skipped, so the total floodOnce waits for is still
    // reached.
    if (!bus) {
      c->connectFailed.fetch_add(1);
      c->note(bus.error());
      continue;
    }
    c->connected.fetch_add(1);
    Caller caller(bus->get(), c, exportDir);
    switch (kindOf(i)) {
      case Kind::Waiting:
        // Only waiting callers are attached to the loop, so theirs are the only replies ever read
        // and dispatched.
        sd_bus_attach_event(bus->get(), event.get(), SD_EVENT_PRIORITY_NORMAL);
        caller.send("GetFilterKeys", nullptr, &quick);
        caller.send("GetRule", nullptr, &quick, "s", key.c_str());
        caller.send("Introspect", "org.freedesktop.DBus.Introspectable", &quick);
        // A fifth of all callers (remainder 0) send SetRule as their slow call; remainders 1 and 2
        // send ExportLog. Both are slow calls whose programs floodOnce holds.
        if (i % 5 == 0) {
          caller.send("SetRule", nullptr, &slow, "sb", key.c_str(), 1);
        } else {
          caller.send("ExportLog", nullptr, &slow, "sssssss", caller.exportPath().c_str());
        }
        kept.push_back(std::move(*bus));
        break;
      case Kind::NeverReads:
        // Even n sends GetFilterKeys and odd n Introspect, 16 of each.
        for (int n = 0; n < kUnreadCalls; ++n)
          caller.send(n % 2 ? "Introspect" : "GetFilterKeys", n % 2 ? "org.freedesktop.DBus.Introspectable" : nullptr,
                      nullptr);
        // This connection is never attached to the event loop, so nothing else would write the
        // queued calls out; the flush pushes them to the daemon now.
        sd_bus_flush(bus->get());
        kept.push_back(std::move(*bus));
        break;
      case Kind::Leaves:
        caller.send("ExportLog", nullptr, nullptr, "sssssss", caller.exportPath().c_str());
        caller.send("SetRule", nullptr, nullptr, "sb", key.c_str(), 1);
        caller.send("GetRule", nullptr, nullptr, "s", key.c_str());
        sd_bus_flush(bus->get());
        bus->reset();  // closes the connection with the calls still in the daemon
        break;
    }
    // Keep the waiting callers' replies flowing while the others connect.
    while (sd_event_run(event.get(), 0) > 0) {
    }
  }
  while (!c->stop.load()) sd_event_run(event.get(), 50 * 1000);
  // Detaches every kept connection from the loop before the connections and the loop are released
  // on return.
  for (auto& b : kept) sd_bus_detach_event(b.get());
}

// Calls GetFilterKeys of the daemon and of the minimal service in turn, so
// that what the bus daemon itself suffers from the flood shows in both.
struct Probe {
  // Latency samples of the daemon and of the minimal service; only the probe thread writes them,
  // and floodOnce reads them after joining it, so no lock is needed.
  std::vector<double> daemon, reference;
  size_t failures = 0;
  std::string firstError;
};

// Alternates batches of 20 calls to the daemon and to the minimal service until stop; a failed
// batch counts as one failure, its first error is kept, and its samples are dropped.
void probeThread(const std::string& address, std::atomic<bool>* stop, Probe* out) {
  const auto toDaemon = plainCall(BenchEnv::daemonEndpoint(), "GetFilterKeys");
  const auto toReference = plainCall(BenchEnv::minimalEndpoint(), "GetFilterKeys");
  while (!stop->load()) {
    for (auto [f, samples] : {std::pair{&toDaemon, &out->daemon}, std::pair{&toReference, &out->reference}}) {
      auto batch = measureLatencies(address, 20, *f);
      if (!batch) {
        ++out->failures;
        if (out->firstError.empty()) out->firstError = batch.error();
        continue;
      }
      samples->insert(samples->end(), batch->begin(), batch->end());
    }
  }
}

void raiseFdLimit(size_t want) {
  rlimit rl{};
  // Nothing changes when the soft limit already suffices or cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= want) return;
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, want);
  // The hard limit is raised too when the wanted soft limit exceeds it; the result of setrlimit is
  // not checked.
  rl.rlim_max = std::max(rl.rlim_max, rl.rlim_cur);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}


// Results of one flood; Counters holds atomics and a mutex, so a run is filled in place by
// reference, never copied.
struct FloodRun {
  Counters c;
  Probe probe;
  ProcSnapshot peak;
  size_t threadsHeld = 0;
  double quickSeconds = 0;
  bool quickDone = false;
  bool slowDone = false;
};

// One flood, start to end: the slow calls' programs are held until every
// caller is connected and every quick call answered, then released.
void floodOnce(BenchEnv& env, size_t callers, const std::filesystem::path& exportDir, FloodRun& run) {
  const pid_t daemon = env.daemonPid();
  auto& doubles = env.dac().doubles();
  // Both programs are held before any caller connects, so every slow call stays pending and its
  // worker stays busy until release.
  doubles.set("augenrules", {.hold = true});
  doubles.set("ausearch", {.hold = true});
  std::atomic<bool> probeStop{false};
  // Samples the daemon every 20 ms from before the first connection until stop, keeping the
  // highest figures.
  PeakSampler sampler(daemon, std::chrono::milliseconds(20));
  std::thread prober(probeThread, env.address(), &probeStop, &run.probe);
  const auto t0 = Clock::now();
  std::vector<std::thread> loops;
  for (size_t t = 0; t < kLoopThreads; ++t) {
    // Gives each thread its share rounded so the shares sum to the caller count: with 2,001
    // callers thread 0 gets (2,001 + 3) / 4 = 501 and threads 1 to 3 get 500 each.
    const size_t count = (callers + kLoopThreads - 1 - t) / kLoopThreads;
    loops.emplace_back(loopThread, env.address(), t, count, kLoopThreads, &run.c, &exportDir);
  }
  // Done when every caller has connected or failed to, and every quick call sent has been
  // answered, error replies included; a missed 120 s deadline only leaves quickDone false and the
  // flood goes on.
  run.quickDone = test::pollUntil(test::within(std::chrono::seconds(120)), [&] {
    return run.c.connected + run.c.connectFailed == callers && run.c.quickAnswered == run.c.quickSent;
  });
  run.quickSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Counted while the slow calls are still held, so it shows the daemon with its worker pool full.
  run.threadsHeld = threadCount(daemon).value_or(0);
  doubles.release("augenrules");
  doubles.release("ausearch");
  // Every slow call, now released, must be answered within 180 s.
  run.slowDone = test::pollUntil(test::within(std::chrono::seconds(180)),
                                 [&] { return run.c.slowAnswered == run.c.slowSent; });
  // The loop threads are joined before the probe stops, so the probe also covers the wind-down of
  // all callers.
  run.c.stop = true;
  for (auto& t : loops) t.join();
  probeStop = true;
  prober.join();
  run.peak = sampler.stop();
  // The programs are put back to their defaults for whatever runs after the flood.
  doubles.reset("augenrules");
  doubles.reset("ausearch");
}

// Waits until the workers have retired (idle timeout 10 s) and the
// descriptors have settled, then takes the daemon's measure.
std::optional<ProcSnapshot> quietAgain(pid_t daemon, const ProcSnapshot& idle) {
  // Both waits end quietly on their deadline; the snapshot is taken either way, so a daemon that
  // did not settle shows as higher figures, and an empty result means the daemon could not be
  // read.
  test::pollUntil(test::within(std::chrono::seconds(40)),
                  [&] { return threadCount(daemon).value_or(0) <= idle.threads; });
  test::pollUntil(test::within(std::chrono::seconds(5)), [&] { return fdCount(daemon).value_or(0) <= idle.fds; });
  return snapshot(daemon);
}

void reportCalls(Report& report, const FloodRun& run, size_t callers) {
  const auto& c = run.c;
  report.value("callers connected", static_cast<double>(c.connected), "",
               Goal::atLeast(static_cast<double>(callers)));
  if (!c.firstError.empty()) report.note("first error reply seen by a caller: " + c.firstError);
  // Failed quick replies are subtracted, so only successful answers count toward the quick calls
  // sent.
  report.value("quick calls of waiting callers answered (of " + std::to_string(c.quickSent) + ")",
               static_cast<double>(c.quickAnswered - c.quickFailed), "",
               Goal::atLeast(static_cast<double>(c.quickSent)));
  // Every slow reply counts here, error replies included.
  report.value("slow calls answered after release (of " + std::to_string(c.slowSent) + ")",
               static_cast<double>(c.slowAnswered), "", Goal::atLeast(static_cast<double>(c.slowSent)));
  if (!run.quickDone || !run.slowDone) report.failure("flood", "calls unanswered by the deadline");
  report.value("probe failures", static_cast<double>(run.probe.failures), "", Goal::atMost(0));
  if (!run.probe.firstError.empty()) report.note("first probe failure: " + run.probe.firstError);
}

}  // namespace

void runFlood(BenchEnv& env, Report& report, const Settings& settings) {
  const size_t callers = settings.floodCallers;
  report.section("Flood: " + std::to_string(callers) + " callers at once, twice");
  // Leaves 1,024 descriptors of headroom over one per caller: 2,000 callers ask for 3,024.
  raiseFdLimit(callers + 1024);
  // Start from a quiet daemon: no workers left from earlier measurements.
  if (auto s = env.startDaemon(); !s) return report.failure("flood", s.error());
  const pid_t daemon = env.daemonPid();
  auto idle = snapshot(daemon);
  if (!idle) return report.failure("flood", "daemon gone");
  // Baselines of descriptor targets and per-mapping resident size, used below to name what the
  // flood added.
  const auto idleFds = fdTargets(daemon);
  const auto idleMappings = rssByMapping(daemon);
  test::TempDir exportDir("zat-bench-flood");

  FloodRun first;
  floodOnce(env, callers, exportDir.path(), first);
  reportCalls(report, first, callers);
  report.value("seconds until all callers connected and quick calls answered", first.quickSeconds, "s");
  report.value("probe GetFilterKeys calls to the daemon during the flood",
               static_cast<double>(first.probe.daemon.size()), "");
  report.ratio("probe median latency during the flood, daemon vs minimal service", median(first.probe.daemon),
               median(first.probe.reference), "µs", Goal::none());
  report.ratio("probe p99 latency during the flood, daemon vs minimal service", percentile(first.probe.daemon, 99),
               percentile(first.probe.reference, 99), "µs", Goal::none());
  report.ratio("probe worst latency during the flood, daemon vs minimal service",
               percentile(first.probe.daemon, 100), percentile(first.probe.reference, 100), "µs", Goal::none());
  report.value("daemon threads while the slow calls were held (idle " + std::to_string(idle->threads) + ")",
               static_cast<double>(first.threadsHeld), "");
  // Peak threads may exceed idle by at most 128: with 3 idle threads, 131 passes.
  report.value("peak daemon threads", static_cast<double>(first.peak.threads), "",
               Goal::atMost(static_cast<double>(idle->threads + 128)));
  report.value("peak RSS above idle", static_cast<double>(first.peak.rssKiB) - static_cast<double>(idle->rssKiB),
               "KiB");
  report.value("peak open descriptors (idle " + std::to_string(idle->fds) + ")",
               static_cast<double>(first.peak.fds), "");

  auto afterFirst = quietAgain(daemon, *idle);
  if (!afterFirst) return report.failure("flood", "the daemon is gone after the flood");
  report.value("threads after the flood, workers retired", static_cast<double>(afterFirst->threads), "",
               Goal::atMost(static_cast<double>(idle->threads)));
  report.value("open descriptors after the flood", static_cast<double>(afterFirst->fds), "");
  report.value("RSS after the flood above idle",
               static_cast<double>(afterFirst->rssKiB) - static_cast<double>(idle->rssKiB), "KiB");
  report.note("descriptors added since idle: " + addedTargets(idleFds, fdTargets(daemon)));
  report.note("largest RSS changes since idle: " + largestGrowth(idleMappings, rssByMapping(daemon), 6));
  // Taken once the first flood has settled, as the baseline for telling kept growth from repeated
  // growth.
  const auto firstMappings = rssByMapping(daemon);
  const auto firstFds = fdTargets(daemon);

  // What the first flood left is either kept for good (caches, code paged
  // in) or leaked; a second flood tells them apart.
  FloodRun second;
  floodOnce(env, callers, exportDir.path(), second);
  reportCalls(report, second, callers);
  auto afterSecond = quietAgain(daemon, *idle);
  if (!afterSecond) return report.failure("flood", "the daemon is gone after the second flood");
  report.value("second flood: threads after, workers retired", static_cast<double>(afterSecond->threads), "",
               Goal::atMost(static_cast<double>(idle->threads)));
  report.value("second flood: open descriptors after (after the first: " + std::to_string(afterFirst->fds) + ")",
               static_cast<double>(afterSecond->fds), "", Goal::atMost(static_cast<double>(afterFirst->fds)));
  report.value("second flood: RSS growth over the first's",
               static_cast<double>(afterSecond->rssKiB) - static_cast<double>(afterFirst->rssKiB), "KiB",
               Goal::atMost(1024));
  report.note("largest RSS changes over the first flood: " + largestGrowth(firstMappings, rssByMapping(daemon), 6));
  // addedTargets answers "none" when nothing was added; a note is made only otherwise.
  if (auto added = addedTargets(firstFds, fdTargets(daemon)); added != "none")
    report.note("descriptors added by the second flood: " + added);
}

}  // namespace zat::bench
