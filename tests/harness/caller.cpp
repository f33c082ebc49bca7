/*
 * Runs one D-Bus method call in a forked child that takes on another user's identity and relays
 * what happened to the parent over a pipe, one JSON text per line. startCall forks, keeps the read
 * end of a results pipe and the write end of a control pipe, and waits for the child's first line,
 * which carries either its unique name or an error. The child then writes one "result" line and
 * blocks until the control pipe closes. PendingCall::result reads and caches that line, and
 * leave() closes the control pipe and reaps the child; call() chains the two.
 */
#include "caller.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "connection.h"
#include "process_spawn.h"
#include "sd_bus_holders.h"

namespace zat::test {
namespace {

using nlohmann::json;

// Writes the whole line, retrying short writes and EINTR; any other error or a zero-byte write
// abandons the rest of the line without reporting it.
void writeLine(int fd, const json& j) {
  std::string line = j.dump() + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// _exit skips atexit handlers and static destructors, so the child does not run cleanup that it
// copied from the parent at fork.
[[noreturn]] void childExit(int code) { ::_exit(code); }

// Blocks until the parent closes the control pipe.
void awaitLeave(int controlFd) {
  for (;;) {
    char c;
    ssize_t n = ::read(controlFd, &c, 1);
    // Data on the pipe is read and ignored; only end of file or a real read error ends the wait.
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

// The child: become the caller, connect, call, report, stay connected until
// told to leave. It never returns.
[[noreturn]] void runCaller(const Who& who, const std::string& address, const MethodCall& c,
                            int out, int control) {
  // Supplementary groups and the gid are dropped before the uid, because once setuid succeeds a
  // non-root process can no longer change its groups.
  if (!who.isRoot()) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) {
      writeLine(out, {{"error", std::string("cannot become uid ") + std::to_string(who.uid) +
                                    ": " + std::strerror(errno)}});
      childExit(1);
    }
  }
  auto bus = openClientBus(address);
  if (!bus) {
    writeLine(out, {{"error", bus.error()}});
    childExit(1);
  }
  const char* unique = nullptr;
  sd_bus_get_unique_name(bus->get(), &unique);
  // This is always the first line; startCall waits for it. A missing unique name is sent as an
  // empty string, which startCall still accepts.
  writeLine(out, {{"unique", unique ? unique : ""}});

  auto msg = newCallMessage(bus->get(), c);
  if (!msg) {
    // From here on every outcome is sent as a "result" line and the child stays until told to
    // leave, so the parent's result() always has a line to read.
    writeLine(out, {{"result", harnessFailure(msg.error())}});
    awaitLeave(control);
    childExit(0);
  }
  MessagePtr m(*msg);
  if (c.noReply) {
    int r = sd_bus_send(bus->get(), m.get(), nullptr);
    sd_bus_flush(bus->get());
    CallResult sent;
    // A failed send replaces the whole result with a harness failure, so ok is true only when the
    // message was queued.
    sent.ok = r >= 0;
    if (r < 0) sent = harnessFailure(std::string("send: ") + std::strerror(-r));
    writeLine(out, {{"result", sent}});
    awaitLeave(control);
    childExit(0);
  }

  struct Outcome {
    bool done = false;
    CallResult result;
  } outcome;
  auto onReply = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
    auto* o = static_cast<Outcome*>(userdata);
    o->result = resultFromReply(reply);
    o->done = true;
    return 0;
  };
  sd_bus_slot* rawSlot = nullptr;
  // The timeout's count is taken as milliseconds: 2000 becomes 2,000,000 microseconds.
  auto usec = static_cast<uint64_t>(c.timeout.count()) * 1000;
  int r = sd_bus_call_async(bus->get(), &rawSlot, m.get(), onReply, &outcome, usec);
  if (r < 0) {
    writeLine(out, {{"result", harnessFailure(std::string("send: ") + std::strerror(-r))}});
    awaitLeave(control);
    childExit(0);
  }
  SlotPtr slot(rawSlot);
  // Handles everything pending, then sleeps on both the bus descriptor and the control pipe, so a
  // request to leave is seen even while the reply is outstanding.
  while (!outcome.done) {
    while (!outcome.done && sd_bus_process(bus->get(), nullptr) > 0) {
    }
    if (outcome.done) break;
    pollfd fds[2] = {{sd_bus_get_fd(bus->get()), static_cast<short>(sd_bus_get_events(bus->get())), 0},
                     {control, POLLIN, 0}};
    uint64_t timeoutUs = 0;
    int ms = -1;
    // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time in microseconds; it is turned into
    // a relative wait rounded up so poll does not wake too early, e.g. 1,500 µs ahead gives
    // (1500+999)/1000 = 2 ms. With no timeout ms stays -1 and poll waits indefinitely.
    if (sd_bus_get_timeout(bus->get(), &timeoutUs) > 0 && timeoutUs != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
      ms = timeoutUs > nowUs ? static_cast<int>((timeoutUs - nowUs + 999) / 1000) : 0;
    }
    // A poll failure other than EINTR leaves the loop with no outcome, which is reported as a lost
    // connection.
    if (::poll(fds, 2, ms) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      // Told to leave mid-call: the connection closes with the call open.
      slot.reset();
      bus->reset();
      childExit(0);
    }
  }
  writeLine(out, {{"result", outcome.done ? outcome.result : harnessFailure("bus connection lost")}});
  awaitLeave(control);
  // The slot is dropped before exit so the pending-call record does not outlive its use.
  slot.reset();
  childExit(0);
}

// Closes every descriptor above standard error except a and b.
void closeAllBut(int a, int b) {
  // Ordering the two lets the ranges ascend: for a=7, b=4 it closes 3, then 5–6, then 8 and above.
  if (a > b) std::swap(a, b);
  if (a > 3) ::close_range(3, static_cast<unsigned>(a - 1), 0);
  if (b > a + 1) ::close_range(static_cast<unsigned>(a + 1), static_cast<unsigned>(b - 1), 0);
  ::close_range(static_cast<unsigned>(b + 1), ~0U, 0);
}

}  // namespace

std::expected<PendingCall, std::string> startCall(const Who& who, const std::string& busAddress,
                                                  const MethodCall& c, Deadline connected) {
  int res[2], ctl[2];
  // Both pipes are close-on-exec, so programs this process runs do not inherit them.
  if (::pipe2(res, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  utils::UniqueFd resRead(res[0]), resWrite(res[1]);
  if (::pipe2(ctl, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  utils::UniqueFd ctlRead(ctl[0]), ctlWrite(ctl[1]);

  // Captured before fork so the child can tell whether its parent has already gone.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    // If the parent died before prctl took effect, the death signal would never arrive, so the
    // child leaves at once.
    if (::getppid() != parent) ::_exit(1);
    // The child drops the parent's ends; otherwise the control pipe would never reach end of file
    // after the parent closes its copy.
    resRead.reset();
    ctlWrite.reset();
    // Keep only this caller's own pipes: holding other callers' control pipes
    // would keep those callers alive after their tests let them go.
    closeAllBut(resWrite.get(), ctlRead.get());
    runCaller(who, busAddress, c, resWrite.get(), ctlRead.get());
  }
  PendingCall p;
  p.pid_ = pid;
  p.results_ = std::move(resRead);
  p.control_ = std::move(ctlWrite);
  // The parent drops the child's ends for the same reason: readLine sees end of file only when the
  // child's copy is the last writer.
  resWrite.reset();
  ctlRead.reset();

  auto line = p.readLine(connected);
  // On any failure here p is destroyed, and its destructor's leave() reaps the child.
  if (!line) return std::unexpected("the caller did not connect in time");
  auto j = json::parse(*line, nullptr, false);
  if (j.is_discarded() || !j.contains("unique"))
    return std::unexpected("caller as uid " + std::to_string(who.uid) + ": " +
                           (j.is_object() && j.contains("error") ? j["error"].get<std::string>() : *line));
  p.uniqueName_ = j["unique"].get<std::string>();
  return p;
}

// The source's pid becomes -1 so that only the new object's destructor ends the child.
PendingCall::PendingCall(PendingCall&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      results_(std::move(o.results_)),
      control_(std::move(o.control_)),
      buffered_(std::move(o.buffered_)),
      uniqueName_(std::move(o.uniqueName_)),
      result_(std::move(o.result_)) {}

PendingCall::~PendingCall() { leave(); }

// Complete lines already buffered come first. After end of file results_ is reset, remaining
// buffered lines are still returned, and an unterminated tail is never returned. A timeout or poll
// error returns nullopt but keeps buffered bytes for the next call.
std::optional<std::string> PendingCall::readLine(Deadline deadline) {
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (!results_) return std::nullopt;
    pollfd p{results_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(results_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      results_.reset();
      continue;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// The first report is cached, including a harness failure for an unreadable line, so later calls
// return it without reading again.
std::optional<CallResult> PendingCall::result(Deadline deadline) {
  if (result_) return result_;
  auto line = readLine(deadline);
  if (!line) return std::nullopt;
  auto j = json::parse(*line, nullptr, false);
  if (j.is_discarded() || !j.contains("result")) {
    result_ = harnessFailure("unreadable report from the caller: " + *line);
  } else {
    result_ = j["result"].get<CallResult>();
  }
  return result_;
}

void PendingCall::leave() {
  // Safe to call repeatedly: a pid of -1 marks a child already ended or moved away.
  if (pid_ <= 0) return;
  control_.reset();
  // The child exits as soon as it sees the control pipe close.
  if (!reapBy(pid_, within(std::chrono::seconds(10)))) stopProcess(pid_, std::chrono::seconds(1));
  pid_ = -1;
}

CallResult call(const Who& who, const std::string& busAddress, const MethodCall& c,
                Deadline answered) {
  // The same deadline bounds both connecting and answering.
  auto pending = startCall(who, busAddress, c, answered);
  if (!pending) return harnessFailure(pending.error());
  auto r = pending->result(answered);
  if (!r) return harnessFailure("no answer by the deadline to " + c.member);
  return *r;
}

}  // namespace zat::test
