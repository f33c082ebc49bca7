/*
 * Puts SetRule and ExportLog calls in flight and keeps them there by holding the programs they
 * run, augenrules and ausearch. start marks both programs to hold, sends every call asynchronously
 * on one connection, and returns once the programs have been invoked. finish releases the
 * programs, pumps the connection until every reply has arrived or 60 s pass, and resets the
 * programs. The destructor calls finish if it has not run, so the holds are released even when
 * start fails partway.
 */
#include "slow_calls.h"

#include <atomic>

#include "connection.h"
#include "src/dac_audit/rule_keys.h"

namespace zat::bench {

namespace {

// 120 s in microseconds, as sd-bus expects.
constexpr uint64_t kTimeoutUs = 120ull * 1000 * 1000;

// Distinct destinations across every batch of a run.
std::atomic<uint64_t> exportSerial{0};

}  // namespace

// Runs inside sd_bus_process in finish; it counts each reply and keeps the first error text.
int SlowCalls::onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<SlowCalls*>(userdata);
  ++self->answered_;
  if (sd_bus_message_is_method_error(m, nullptr) && self->firstError_.empty()) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    self->firstError_ = std::string(e && e->name ? e->name : "?") + ": " + (e && e->message ? e->message : "");
  }
  return 0;
}

std::expected<std::unique_ptr<SlowCalls>, std::string> SlowCalls::start(BenchEnv& env, size_t setRules,
                                                                        size_t exports,
                                                                        const std::filesystem::path& exportDir) {
  // Heap-allocated so that the s.get() pointer given to each pending call stays valid while the
  // unique_ptr is moved into the result.
  std::unique_ptr<SlowCalls> s(new SlowCalls());
  s->env_ = &env;
  auto& doubles = env.dac().doubles();
  // The earlier invocation counts are taken so that only calls made by this batch are awaited.
  const size_t reloadsBefore = doubles.invocations("augenrules").size();
  const size_t searchesBefore = doubles.invocations("ausearch").size();
  doubles.set("augenrules", {.hold = true});
  doubles.set("ausearch", {.hold = true});
  auto bus = test::openClientBus(env.address());
  if (!bus) return std::unexpected(bus.error());
  s->bus_ = std::move(*bus);
  const auto ep = BenchEnv::daemonEndpoint();
  const std::string key(dac_audit::kAccessControlKey);
  // The first setRules iterations send SetRule; the rest send ExportLog.
  for (size_t i = 0; i < setRules + exports; ++i) {
    sd_bus_message* raw = nullptr;
    const bool isSetRule = i < setRules;
    int r = sd_bus_message_new_method_call(s->bus_.get(), &raw, ep.destination.c_str(), ep.path.c_str(),
                                           ep.interface.c_str(), isSetRule ? "SetRule" : "ExportLog");
    test::MessagePtr m(raw);
    if (r >= 0 && isSetRule) {
      // The group is already set, so the file stays as it is; the reload still runs.
      r = sd_bus_message_append(raw, "sb", key.c_str(), 1);
    } else if (r >= 0) {
      // The counter spans all batches, so no two exports in a run share a destination.
      const std::string dest = (exportDir / ("export-" + std::to_string(exportSerial++))).string();
      r = sd_bus_message_append(raw, "sssssss", dest.c_str(), "", "", "", "", "", "");
    }
    if (r >= 0) r = sd_bus_call_async(s->bus_.get(), nullptr, raw, &SlowCalls::onReply, s.get(), kTimeoutUs);
    if (r < 0) return std::unexpected("cannot send a slow call");
    ++s->sent_;
  }
  // Pushes every queued call out before waiting on the programs.
  sd_bus_flush(s->bus_.get());
  // SetRule calls queue behind one another on the rules file's lock, so
  // one reload runs while the others wait in their threads.
  auto deadline = test::within();
  // One augenrules invocation is enough, while each export must reach ausearch. The waits fail if
  // the shared deadline passes first.
  if ((setRules && !doubles.waitForInvocations("augenrules", reloadsBefore + 1, deadline)) ||
      (exports && !doubles.waitForInvocations("ausearch", searchesBefore + exports, deadline)))
    return std::unexpected("the slow calls did not reach their programs");
  return s;
}

std::expected<void, std::string> SlowCalls::finish() {
  finished_ = true;
  auto& doubles = env_->dac().doubles();
  doubles.release("augenrules");
  doubles.release("ausearch");
  const auto deadline = test::within(std::chrono::seconds(60));
  // Exits on a 60 s deadline instead of blocking on a call that is never answered.
  while (answered_ < sent_ && test::Clock::now() < deadline) {
    int r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) return std::unexpected("connection lost while waiting for the slow calls");
    if (r == 0) sd_bus_wait(bus_.get(), 50 * 1000);
  }
  // The programs are reset whether or not every call was answered.
  doubles.reset("augenrules");
  doubles.reset("ausearch");
  if (answered_ < sent_) return std::unexpected("slow calls unanswered: " + std::to_string(sent_ - answered_));
  if (!firstError_.empty()) return std::unexpected("a slow call failed: " + firstError_);
  return {};
}

SlowCalls::~SlowCalls() {
  if (!finished_) (void)finish();
}

}  // namespace zat::bench
