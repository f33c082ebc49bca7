/*
 * Starts a program under test with a fixed environment and sends its output to files in its own
 * temporary directory, then tracks it until it ends. The exit status is cached in exit_ once the
 * child is reaped, so later calls to running(), waitExit(), kill() and describe() never wait on
 * the same pid again. A bus connection is opened only on the first waitForName() and is dropped
 * before the destructor stops the child.
 */
#include "daemon_process.h"

#include <signal.h>

namespace zat::test {

std::expected<std::unique_ptr<DaemonProcess>, std::string> DaemonProcess::start(
    DaemonOptions options) {
  // The object is built before the spawn because the output paths live in its temporary directory.
  // If the spawn fails, it is destroyed with pid_ still -1, so the destructor sends no signal.
  std::unique_ptr<DaemonProcess> p(new DaemonProcess());
  SpawnRequest req;
  req.argv.push_back(options.program.string());
  req.argv.insert(req.argv.end(), options.args.begin(), options.args.end());
  // This is the child's whole environment. Nothing from the test's own environment is added except
  // the sanitizer options.
  req.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (!options.busAddress.empty()) req.env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + options.busAddress);
  for (auto& e : sanitizerEnvironment()) req.env.push_back(std::move(e));
  for (const auto& [name, value] : options.env) req.env.push_back(name + "=" + value);
  req.bindMounts = options.bindMounts;
  req.privateMounts = options.privateMounts;
  req.stdoutFile = p->dir_ / "stdout";
  req.stderrFile = p->dir_ / "stderr";
  req.workDir = options.workDir;
  auto pid = spawnProcess(req);
  if (!pid) return std::unexpected(options.program.string() + ": " + pid.error());
  p->pid_ = *pid;
  p->options_ = std::move(options);
  return p;
}

DaemonProcess::~DaemonProcess() {
  // The connection is closed before the program is asked to end.
  conn_.reset();
  // A child that has already been reaped is not signalled again. Otherwise it gets SIGTERM, then
  // SIGKILL after 5 seconds.
  if (pid_ > 0 && !exit_) stopProcess(pid_, std::chrono::seconds(5));
}

std::string DaemonProcess::stdoutText() const { return readText(dir_ / "stdout"); }
std::string DaemonProcess::stderrText() const { return readText(dir_ / "stderr"); }

bool DaemonProcess::waitForOutput(std::string_view text, Deadline deadline, Stream stream) const {
  return pollUntil(deadline, [&] {
    auto all = stream == Stream::Stdout ? stdoutText() : stderrText();
    return all.find(text) != std::string::npos;
  });
}

bool DaemonProcess::running() {
  // Once exit_ is set, waitpid is not called again, because the pid has already been reaped.
  if (!exit_) exit_ = tryReap(pid_);
  return !exit_;
}

std::expected<void, std::string> DaemonProcess::waitForName(const std::string& name,
                                                            Deadline deadline) {
  if (!conn_) {
    if (options_.busAddress.empty()) return std::unexpected("the program was given no bus");
    auto c = Connection::open(options_.busAddress);
    if (!c) return std::unexpected(c.error());
    conn_.emplace(std::move(*c));
  }
  // Passing running() lets the wait stop as soon as the program exits, instead of running until
  // the deadline.
  if (conn_->waitForName(name, deadline, [this] { return running(); })) return {};
  if (!running()) return std::unexpected(name + " never appeared: " + describe());
  return std::unexpected(name + " has no owner by the deadline; stderr: " + stderrText());
}

std::optional<ExitStatus> DaemonProcess::waitExit(Deadline deadline) {
  if (!exit_) exit_ = reapBy(pid_, deadline);
  return exit_;
}

void DaemonProcess::kill(int sig) {
  // Checking first keeps a reaped pid, which the system may have reused, from being signalled.
  if (running()) ::kill(pid_, sig);
}

std::string DaemonProcess::describe() {
  // When running() is false, exit_ holds the status, because running() returns !exit_.
  std::string state = running() ? "running" : exit_->describe();
  return state + "; stderr: " + stderrText() + "; stdout: " + stdoutText();
}

}  // namespace zat::test
