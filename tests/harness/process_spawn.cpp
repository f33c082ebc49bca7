/*
 * Forks a child that optionally enters a private mount namespace with bind mounts, redirects its
 * standard streams, and execs the requested program. The parent learns whether the exec succeeded
 * through a close-on-exec pipe. A successful exec closes the pipe, so the parent reads
 * end-of-file. A failed step writes a ChildFailure record and exits with 127, and the parent turns
 * that record into a message. The reaping helpers build on tryReap, which never blocks, and
 * stopProcess escalates from SIGTERM to SIGKILL.
 */
#include "process_spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/unique_fd.h"

namespace zat::test {
namespace {

// What the child reports through the exec pipe when it cannot go on.
struct ChildFailure {
  // Indexes kSteps, so the values here must match that array's order.
  int step;   // index into kSteps
  int err;    // errno
  int mount;  // which bind mount, for the mount step
};

// The index passed to childFail picks the text. Working directory is 6, placed after execve at 5.
constexpr const char* kSteps[] = {"unshare(CLONE_NEWNS)", "make / private", "bind mount",
                                  "open output file", "redirect output", "execve",
                                  "enter working directory"};

// Exit code 127 is used for every set-up failure, and the record written before it says which step
// failed.
[[noreturn]] void childFail(int fd, int step, int mount = -1) {
  ChildFailure f{step, errno, mount};
  (void)!::write(fd, &f, sizeof f);
  ::_exit(127);
}

// Only async-signal-safe calls from here on: the parent may have threads.
[[noreturn]] void runChild(const SpawnRequest& req, char* const* argv, char* const* envp,
                           int reportFd, pid_t parent) {
  // A test process that dies without its destructors must not leave buses
  // and daemons behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would arrive, so the child leaves
  // at once.
  if (::getppid() != parent) ::_exit(127);
  if (req.privateMounts || !req.bindMounts.empty()) {
    if (::unshare(CLONE_NEWNS) != 0) childFail(reportFd, 0);
    // Mounts are made private recursively, so the bind mounts below stay inside this namespace and
    // never reach the parent's tree.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail(reportFd, 1);
    for (size_t i = 0; i < req.bindMounts.size(); ++i) {
      const auto& b = req.bindMounts[i];
      // The bind mount's index goes into the record, so the parent can name the source and target
      // that failed.
      if (::mount(b.source.c_str(), b.target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        childFail(reportFd, 2, static_cast<int>(i));
    }
  }
  // Standard input is always /dev/null.
  int in = ::open("/dev/null", O_RDONLY);
  auto openOut = [&](const std::filesystem::path& p) {
    // O_APPEND adds output to a file that already exists rather than truncating it.
    int fd = p.empty() ? ::open("/dev/null", O_WRONLY)
                       : ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) childFail(reportFd, 3);
    return fd;
  };
  int out = openOut(req.stdoutFile);
  int err = openOut(req.stderrFile);
  // A failed open of /dev/null for input is reported here, as the redirect step.
  if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
    childFail(reportFd, 4);
  if (!req.workDir.empty() && ::chdir(req.workDir.c_str()) != 0) childFail(reportFd, 6);
  if (req.passFd >= 0) {
    // Clearing FD_CLOEXEC keeps passFd open across execve under the same number.
    int flags = ::fcntl(req.passFd, F_GETFD);
    ::fcntl(req.passFd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  // Signals the test process may have blocked must not stay blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, envp);
  // execve returns only on failure.
  childFail(reportFd, 5);
}

// The pointers point into the strings of the given vector. They are built before fork, so the
// child needs no allocation.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string sigName(int sig) {
  // An unknown signal has no description and is shown by its number.
  const char* d = sigdescr_np(sig);
  return d ? d : std::to_string(sig);
}

}  // namespace

std::string ExitStatus::describe() const {
  // For example "exit status 2", or "killed by signal 15 (...)" with the system's description.
  return signaled ? "killed by signal " + std::to_string(value) + " (" + sigName(value) + ")"
                  : "exit status " + std::to_string(value);
}

std::expected<pid_t, std::string> spawnProcess(const SpawnRequest& req) {
  // Bind mounts are checked before forking, so a missing or mismatched path is reported with a
  // plain message rather than as a mount error from the child.
  if (req.argv.empty()) return std::unexpected("no program given");
  // Checked here rather than created: the real system tree is not ours to change.
  for (const auto& b : req.bindMounts) {
    struct stat src{}, dst{};
    if (::stat(b.source.c_str(), &src) != 0)
      return std::unexpected("bind mount source " + b.source.string() + " is missing");
    if (::stat(b.target.c_str(), &dst) != 0)
      return std::unexpected("bind mount target " + b.target.string() +
                             " does not exist on this machine (install the package that owns it)");
    // A file cannot be bind-mounted over a directory, or a directory over a file, so the two kinds
    // must match.
    if (S_ISDIR(src.st_mode) != S_ISDIR(dst.st_mode))
      return std::unexpected("bind mount " + b.source.string() + " over " + b.target.string() +
                             ": a file and a directory");
  }
  auto argv = cStrings(req.argv);
  auto envp = cStrings(req.env);

  int fds[2];
  // O_CLOEXEC lets a successful execve close the child's write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  utils::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  // runChild never returns.
  if (pid == 0) runChild(req, argv.data(), envp.data(), writeEnd.get(), parent);

  // The parent's copy of the write end must be closed first. Otherwise the read below would never
  // see end-of-file.
  writeEnd.reset();
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  // End-of-file with no record means execve succeeded.
  if (n == 0) return pid;  // the exec closed the pipe: the program runs

  ::waitpid(pid, nullptr, 0);
  // Only a full record names a step. A short read is reported as "child set-up".
  std::string what = n == static_cast<ssize_t>(sizeof f) ? kSteps[f.step] : "child set-up";
  if (n == static_cast<ssize_t>(sizeof f) && f.step == 2)
    what += " " + req.bindMounts[static_cast<size_t>(f.mount)].source.string() + " over " +
            req.bindMounts[static_cast<size_t>(f.mount)].target.string();
  if (n == static_cast<ssize_t>(sizeof f) && f.step == 5) what += " " + req.argv[0];
  return std::unexpected(what + ": " + std::strerror(f.err));
}

// waitpid with WNOHANG returns 0 while the child still runs and -1 on error. Both differ from pid
// and give nullopt.
std::optional<ExitStatus> tryReap(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r != pid) return std::nullopt;
  if (WIFSIGNALED(status)) return ExitStatus::killedBy(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

std::optional<ExitStatus> reapBy(pid_t pid, Deadline deadline) {
  std::optional<ExitStatus> st;
  // The assignment inside the condition keeps the status from the check that succeeded.
  pollUntil(deadline, [&] { return (st = tryReap(pid)).has_value(); });
  return st;
}

ExitStatus stopProcess(pid_t pid, std::chrono::milliseconds grace) {
  // A child that has already ended is reaped without being signalled.
  if (auto st = tryReap(pid)) return *st;
  ::kill(pid, SIGTERM);
  if (auto st = reapBy(pid, within(grace))) return *st;
  ::kill(pid, SIGKILL);
  // After SIGKILL, waitpid blocks until the child is gone, so this always returns a status.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? ExitStatus::killedBy(WTERMSIG(status))
                             : ExitStatus::exited(WEXITSTATUS(status));
}

// Each of the four sanitizer option variables is passed on only when it is set in the test's own
// environment.
std::vector<std::string> sanitizerEnvironment() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

}  // namespace zat::test
