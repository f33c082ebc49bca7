// What a property call costs the service: Get and Set of a plain field,
// once answered on the bus thread (no hook) and once handed to a worker
// (a read or write hook that does nothing forces that road). The clients
// run in a process of their own, so this process's CPU time is the
// service's (its bus thread and workers).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <optional>
#include <shared_mutex>

#include "dbusutil/service.h"
#include "process_spawn.h"
#include "test_bus.h"

namespace zat::test {
namespace {

constexpr const char* kName = "org.varhok.DbusutilBench";
constexpr const char* kIface = "org.varhok.DbusutilBench.Meter";

struct Meter : dbusutil::Exported<Meter> {
  uint32_t Value = 1;
  std::shared_mutex ValueMu;
  uint32_t Hooked = 1;
  std::shared_mutex HookedMu;
  std::string GetInterfaceName() const override { return kIface; }
  static dbusutil::TypeDescription DescribeType() {
    return dbusutil::Describe<Meter>("Meter")
        .Prop("Value", &Meter::Value, "access:rw,emit:false")
        .Prop("ValueMu", &Meter::ValueMu)
        .Prop("Hooked", &Meter::Hooked, "access:rw,emit:false")
        .Prop("HookedMu", &Meter::HookedMu);
  }
};

// One bus, one service and one client per benchmark thread.
struct World {
  std::unique_ptr<TestBus> bus;
  std::shared_ptr<dbusutil::Service> service;
  std::shared_ptr<Meter> meter = std::make_shared<Meter>();

  World() {
    bus = std::move(*TestBus::start(policyOwnAndSend(kName)));
    service = dbusutil::Service::NewService(std::move(*dbusutil::Connection::OpenAddress(bus->address())));
    (void)service->RequestName(kName);
    (void)service->Export("/meter", {meter});
    auto obj = service->GetServerObject(meter);
    (void)obj->SetReadCallback(meter, "Hooked", [](const dbusutil::PropertyRead&) -> dbusutil::BusError {
      return std::nullopt;
    });
    (void)obj->SetWriteCallback(meter, "Hooked", [](dbusutil::PropertyWrite&) -> dbusutil::BusError {
      return std::nullopt;
    });
  }
};

World& world() {
  static World w;
  return w;
}

// Each iteration is one client process making kCalls calls from `threads`
// connections; the counter is this process's CPU time per call.
constexpr int kCalls = 500;

void runCalls(benchmark::State& state, const std::string& member, const std::string& prop) {
  const int threads = static_cast<int>(state.range(0));
  const std::vector<std::string> argv = {ZAT_BENCH_CLIENT_PATH, world().bus->address(), kName, "/meter", kIface,
                                         member, prop, std::to_string(kCalls / threads), std::to_string(threads)};
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    SpawnRequest req;
    req.argv = argv;
    req.env = {"PATH=/usr/bin:/bin"};
    auto pid = spawnProcess(req);
    if (!pid) {
      state.SkipWithError(pid.error().c_str());
      return;
    }
    auto status = reapBy(*pid, within());
    if (!status || !(*status == ExitStatus::exited(0))) {
      state.SkipWithError("the client failed");
      return;
    }
  }
  getrusage(RUSAGE_SELF, &after);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  const double cpu = us(after.ru_utime) - us(before.ru_utime) + us(after.ru_stime) - us(before.ru_stime);
  state.counters["service_cpu_us_per_call"] = cpu / (static_cast<double>(state.iterations()) * kCalls);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(kCalls), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GetPlainField(benchmark::State& s) { runCalls(s, "Get", "Value"); }
void BM_GetWithHook(benchmark::State& s) { runCalls(s, "Get", "Hooked"); }
void BM_SetPlainField(benchmark::State& s) { runCalls(s, "Set", "Value"); }
void BM_SetWithHook(benchmark::State& s) { runCalls(s, "Set", "Hooked"); }

#define ZAT_BENCH(fn) BENCHMARK(fn)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)
ZAT_BENCH(BM_GetPlainField);
ZAT_BENCH(BM_GetWithHook);
ZAT_BENCH(BM_SetPlainField);
ZAT_BENCH(BM_SetWithHook);

}  // namespace
}  // namespace zat::test

BENCHMARK_MAIN();
