/*
 * Generates client load on a bus and times single calls. runLoad starts one thread per Client,
 * each with its own connection, waits on a latch until every client has connected or failed, then
 * releases them all at once through the shared go flag. Each client keeps up to depthLimit calls
 * in flight and refills a slot from each reply callback, until the window closes (stop) or the
 * shared call budget runs out. Counters and the first error text live in one Shared object, which
 * is read after all threads are joined. measureLatencies instead makes synchronous calls one after
 * another on one connection.
 */
#include "load.h"

#include <atomic>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

#include "connection.h"
#include "proc_stats.h"
#include "sd_bus_holders.h"

namespace zat::bench {

namespace {

using Clock = std::chrono::steady_clock;
// 120 s in microseconds, the unit sd-bus takes for call timeouts.
constexpr uint64_t kCallTimeoutUs = 120ull * 1000 * 1000;

// Lives on runLoad's stack and outlives every client thread, because runLoad joins them all before
// it returns.
struct Shared {
  const CallFactory* factory = nullptr;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  bool counted = false;                // count mode: every call counts
  // -1 means no budget (window mode); it is set before any thread starts.
  std::atomic<int64_t> budget{-1};     // count mode: calls left to issue
  std::atomic<uint64_t> replies{0};
  std::atomic<uint64_t> errors{0};
  std::mutex errorMu;
  std::string firstError;
  std::string setupError;

  // Every error is counted, but only the first text is kept; the mutex guards the string, which
  // the atomics cannot.
  void noteError(std::string text) {
    errors.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(errorMu);
    if (firstError.empty()) firstError = std::move(text);
  }
};

// One per thread. inFlight needs no atomic because issue and onReply both run on the client's own
// thread, inside sd_bus_process.
struct Client {
  Shared* shared = nullptr;
  sd_bus* bus = nullptr;
  uint64_t seq = 0;
  size_t inFlight = 0;

  bool mayIssue() {
    if (shared->stop.load(std::memory_order_relaxed)) return false;
    if (shared->budget.load(std::memory_order_relaxed) < 0 && !shared->counted) return true;
    // Count mode: the budget may go below zero as clients race. With budget 3 and four clients,
    // the old values 3, 2 and 1 issue a call and 0 refuses. Because counted is true, the unlimited
    // branch above is never taken once the budget is negative.
    return shared->budget.fetch_sub(1, std::memory_order_relaxed) > 0;
  }

  void issue() {
    if (!mayIssue()) return;
    sd_bus_message* raw = nullptr;
    int r = (*shared->factory)(bus, seq++, &raw);
    test::MessagePtr m(raw);
    if (r >= 0) r = sd_bus_call_async(bus, nullptr, m.get(), &Client::onReply, this, kCallTimeoutUs);
    // A call that fails to build or send costs its slot, so this client's depth shrinks by one for
    // the rest of the run.
    if (r < 0) {
      shared->noteError(std::string("send: ") + std::strerror(-r));
      return;
    }
    ++inFlight;
  }

  // Each reply first frees its slot and then refills it through issue, so the depth stays constant
  // until mayIssue refuses. Replies that come after stop still decrement inFlight, which lets run
  // drain, but they are not counted.
  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Client*>(userdata);
    --self->inFlight;
    Shared& s = *self->shared;
    // Window mode counts what is answered while the window is open.
    if (s.counted || !s.stop.load(std::memory_order_relaxed)) {
      s.replies.fetch_add(1, std::memory_order_relaxed);
      if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(m);
        s.noteError(std::string(e && e->name ? e->name : "?") + ": " + (e && e->message ? e->message : ""));
      }
    }
    self->issue();
    return 0;
  }

  // The latch is counted down even when the connection fails, so runLoad's wait cannot hang on a
  // client that did not open.
  void run(const std::string& address, std::latch& connected) {
    auto opened = test::openClientBus(address);
    if (!opened) {
      {
        std::lock_guard lk(shared->errorMu);
        shared->setupError = opened.error();
      }
      connected.count_down();
      return;
    }
    test::BusPtr holder = std::move(*opened);
    bus = holder.get();
    connected.count_down();
    shared->go.wait(false);
    // A client that could not start one call has no work; that is not an error.
    for (size_t i = 0; i < depthLimit; ++i) issue();
    // sd_bus_process returns a positive value when it handled something, so the loop goes round
    // again at once; on 0 it waits up to 100 ms. The loop ends only when every sent call is
    // answered.
    while (inFlight > 0) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        shared->noteError(std::string("process: ") + std::strerror(-r));
        return;
      }
      if (r > 0) continue;
      sd_bus_wait(bus, 100 * 1000);
    }
  }

  size_t depthLimit = 1;
};

}  // namespace

CallFactory plainCall(Endpoint ep, std::string member) {
  // seq is ignored: every call is the same. The strings are moved into the lambda, so the factory
  // owns them.
  return [ep = std::move(ep), member = std::move(member)](sd_bus* bus, uint64_t, sd_bus_message** out) {
    return sd_bus_message_new_method_call(bus, out, ep.destination.c_str(), ep.path.c_str(), ep.interface.c_str(),
                                          member.c_str());
  };
}

CallFactory stringCall(Endpoint ep, std::string member, std::string arg) {
  return [ep = std::move(ep), member = std::move(member), arg = std::move(arg)](sd_bus* bus, uint64_t,
                                                                                sd_bus_message** out) {
    int r = sd_bus_message_new_method_call(bus, out, ep.destination.c_str(), ep.path.c_str(), ep.interface.c_str(),
                                           member.c_str());
    if (r < 0) return r;
    r = sd_bus_message_append(*out, "s", arg.c_str());
    // Drops the half-built message and leaves *out null, so the caller gets no message along with
    // the error.
    if (r < 0) *out = sd_bus_message_unref(*out);
    return r;
  };
}

std::expected<LoadResult, std::string> runLoad(const std::string& address, const LoadOptions& options,
                                               const CallFactory& factory) {
  Shared shared;
  shared.factory = &factory;
  if (options.totalCalls > 0) {
    shared.counted = true;
    shared.budget = static_cast<int64_t>(options.totalCalls);
  }
  // Sized once and never resized, so the &c and `this` pointers held by the threads stay valid.
  std::vector<Client> clients(options.clients);
  std::latch connected(static_cast<std::ptrdiff_t>(clients.size()));
  std::vector<std::thread> threads;
  threads.reserve(clients.size());
  for (auto& c : clients) {
    c.shared = &shared;
    c.depthLimit = options.depth;
    threads.emplace_back([&c, &address, &connected] { c.run(address, connected); });
  }
  // Connection setup stays outside the timed window; the clock and CPU readings start only after
  // this.
  connected.wait();

  LoadResult result;
  // If the process is gone, value_or(0) makes the CPU difference meaningless rather than failing
  // the run.
  const double cpu0 = options.cpuPid ? cpuSeconds(options.cpuPid).value_or(0) : 0;
  const double bus0 = options.busPid ? cpuSeconds(options.busPid).value_or(0) : 0;
  const auto t0 = Clock::now();
  shared.go = true;
  shared.go.notify_all();
  // Count mode ends the window when the last call is answered. Window mode sleeps and then sets
  // stop; t1 is taken before the clients drain, so the late replies fall outside both the time and
  // the count.
  if (shared.counted) {
    for (auto& t : threads) t.join();
  } else {
    std::this_thread::sleep_for(options.duration);
    shared.stop = true;
  }
  const auto t1 = Clock::now();
  const double cpu1 = options.cpuPid ? cpuSeconds(options.cpuPid).value_or(0) : 0;
  const double bus1 = options.busPid ? cpuSeconds(options.busPid).value_or(0) : 0;
  for (auto& t : threads)
    if (t.joinable()) t.join();

  // Checked only after every thread is joined. One client that failed to connect fails the whole
  // run, and the counts are discarded.
  if (!shared.setupError.empty()) return std::unexpected(shared.setupError);
  result.replies = shared.replies.load();
  result.errors = shared.errors.load();
  result.firstError = shared.firstError;
  result.seconds = std::chrono::duration<double>(t1 - t0).count();
  result.cpuSeconds = cpu1 - cpu0;
  result.busCpuSeconds = bus1 - bus0;
  return result;
}

std::expected<std::vector<double>, std::string> measureLatencies(const std::string& address, size_t count,
                                                                 const CallFactory& factory) {
  auto opened = test::openClientBus(address);
  if (!opened) return std::unexpected(opened.error());
  sd_bus* bus = opened->get();
  std::vector<double> micros;
  micros.reserve(count);
  // Only sd_bus_call is timed; building the message stays outside the timing. The first failed
  // call aborts the run and discards every sample taken so far.
  for (uint64_t i = 0; i < count; ++i) {
    sd_bus_message* raw = nullptr;
    int r = factory(bus, i, &raw);
    test::MessagePtr m(raw);
    if (r < 0) return std::unexpected(std::string("build call: ") + std::strerror(-r));
    test::ScopedBusError error;
    sd_bus_message* rawReply = nullptr;
    const auto t0 = Clock::now();
    r = sd_bus_call(bus, m.get(), kCallTimeoutUs, error.get(), &rawReply);
    const auto t1 = Clock::now();
    test::MessagePtr reply(rawReply);
    if (r < 0)
      return std::unexpected(std::string("call failed: ") + (error->name ? error->name : std::strerror(-r)));
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return micros;
}

}  // namespace zat::bench
