/*
 * Runs a batch of bus method calls in a forked child, optionally as another user, and collects
 * their results in the parent. Batch::start forks, and the child drops privileges, keeps up to
 * `depth` asynchronous calls outstanding, then writes one JSON line with "i" and "r" per call into
 * a pipe before exiting. Batch::results reads that pipe until end of file or the deadline, places
 * each result by its index, and then reaps or stops the child; the destructor stops a child that
 * results never reaped.
 */
#include "batch_caller.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "connection.h"
#include "process_spawn.h"
#include "sd_bus_holders.h"

namespace zat::test {
namespace {

using nlohmann::json;

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Context of one asynchronous call: the slot onReply fills and the counter it decrements. The
// vector of these is sized once and never resized, so the pointers handed to sd-bus stay valid.
struct Pending {
  std::vector<CallResult>* results;
  size_t index;
  size_t* inFlight;
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  (*p->results)[p->index] = resultFromReply(m);
  --*p->inFlight;
  return 0;
}

[[noreturn]] void report(int out, const std::vector<CallResult>& results, int status) {
  for (size_t i = 0; i < results.size(); ++i) writeAll(out, json{{"i", i}, {"r", results[i]}}.dump() + "\n");
  ::_exit(status);
}

// The child: makes the calls and writes one JSON line per result.
[[noreturn]] void runChild(const Who& who, const std::string& address, const std::vector<MethodCall>& calls,
                           size_t depth, int out) {
  // Every slot starts as a failure, so a call that never gets an answer still reports one.
  std::vector<CallResult> results(calls.size(), harnessFailure("no answer"));
  // setgroups and setgid must precede setuid, since after dropping the user id the process can no
  // longer change its groups.
  if (!who.isRoot() && (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)) {
    for (auto& r : results) r = harnessFailure(std::string("drop privileges: ") + std::strerror(errno));
    report(out, results, 1);
  }
  auto bus = openClientBus(address);
  if (!bus) {
    for (auto& r : results) r = harnessFailure(bus.error());
    report(out, results, 1);
  }
  size_t inFlight = 0;
  std::vector<Pending> pending(calls.size());
  // pump processes one queued message and waits up to 100 ms only when nothing was pending; it
  // returns false on a bus error, which ends the waiting loops.
  auto pump = [&](bool wait) {
    int r = sd_bus_process(bus->get(), nullptr);
    if (r == 0 && wait) sd_bus_wait(bus->get(), 100 * 1000);
    return r >= 0;
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    // Holds back the next call while `depth` calls are outstanding; with depth 1 the calls run
    // strictly one after another.
    while (inFlight >= depth && pump(true)) {
    }
    auto built = newCallMessage(bus->get(), calls[i]);
    if (!built) {
      results[i] = harnessFailure("build: " + built.error());
      continue;
    }
    MessagePtr m(*built);
    int r;
    // A no-reply call counts as ok once it is queued and never takes a slot in the window.
    if (calls[i].noReply) {
      r = sd_bus_send(bus->get(), m.get(), nullptr);
      if (r >= 0) results[i] = CallResult{.ok = true};
    } else {
      pending[i] = {&results, i, &inFlight};
      r = sd_bus_call_async(bus->get(), nullptr, m.get(), &onReply, &pending[i],
                            static_cast<uint64_t>(calls[i].timeout.count()) * 1000);
      if (r >= 0) ++inFlight;
    }
    if (r < 0) results[i] = harnessFailure(std::string("send: ") + std::strerror(-r));
  }
  while (inFlight > 0 && pump(true)) {
  }
  // Pushes out queued no-reply messages before the process exits.
  sd_bus_flush(bus->get());
  report(out, results, 0);
}

}  // namespace

std::expected<Batch, std::string> Batch::start(const Who& who, const std::string& busAddress,
                                               std::vector<MethodCall> calls, size_t depth) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  utils::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    readEnd.reset();
    // A depth of 0 would hold back every call until a bus error, so it is raised to 1.
    runChild(who, busAddress, calls, depth == 0 ? 1 : depth, writeEnd.get());
  }
  Batch b;
  b.pid_ = pid;
  b.count_ = calls.size();
  b.results_ = std::move(readEnd);
  return b;
}

// The moved-from Batch gets pid -1, so its destructor leaves the child alone.
Batch::Batch(Batch&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), count_(o.count_), results_(std::move(o.results_)) {}

Batch::~Batch() {
  if (pid_ > 0) stopProcess(pid_, std::chrono::milliseconds(100));
}

std::vector<CallResult> Batch::results(Deadline deadline) {
  std::vector<CallResult> out(count_, harnessFailure("the caller reported no result"));
  std::string buffer;
  char chunk[65536];
  // Lines may arrive split across reads, so only complete lines are parsed and the remainder stays
  // in buffer for the next read.
  while (results_) {
    pollfd p{results_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready <= 0) break;  // the deadline
    ssize_t n = ::read(results_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto j = json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                           buffer.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
      // Lines that are not JSON are skipped, and an index beyond the batch size is ignored.
      if (j.is_discarded()) continue;
      size_t i = j.at("i").get<size_t>();
      if (i < out.size()) out[i] = j.at("r").get<CallResult>();
    }
    buffer.erase(0, start);
  }
  results_.reset();
  if (pid_ > 0) {
    // A child that has not exited by the deadline is stopped; the pid of -1 then keeps the
    // destructor from acting a second time.
    if (!reapBy(pid_, deadline)) stopProcess(pid_, std::chrono::milliseconds(100));
    pid_ = -1;
  }
  return out;
}

}  // namespace zat::test
