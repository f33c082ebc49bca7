/*
 * Starts one program with posix_spawn and waits for it to end. Standard input is the null device;
 * standard output is the caller's descriptor or the null device; standard error is either a
 * close-on-exec pipe that the parent drains into memory or the null device. FileActions and
 * PipeFds release the spawn actions and pipe ends on every early return. The pipe is read to
 * end-of-file before waitpid, because a child blocked on a full pipe would never exit. The wait
 * status then becomes ok, "exit status N" or "signal: NAME".
 */
#include "src/dac_audit/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "src/dac_audit/sys_error.h"

extern char** environ;

namespace dac_audit {

namespace {

// Cap on captured standard error; bytes beyond it are still read and dropped, so the child never
// stalls on a full pipe.
constexpr size_t kMaxCapture = 1024 * 1024;

// ok_ records whether init succeeded, so destroy runs only on an initialised object.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

// -1 marks a closed or never-opened end, so the destructor never closes a descriptor twice.
class PipeFds {
 public:
  ~PipeFds() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void closeEnd(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
  int fds[2] = {-1, -1};
};

// Prefers the description, with its first letter lowered, e.g. "Killed" becomes "killed"; falls
// back to "SIG" plus the abbreviation, then to the bare number.
std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  const char* desc = sigdescr_np(sig);
  if (desc) {
    std::string d = desc;
    // Lower-case first letter as is customary for error texts ("killed", "terminated").
    if (!d.empty() && d[0] >= 'A' && d[0] <= 'Z') d[0] = static_cast<char>(d[0] - 'A' + 'a');
    return d;
  }
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace

RunResult RunCommand(const RunRequest& req) {
  RunResult res;
  FileActions fa;
  if (!fa.ok()) {
    // Init failure is reported as ENOMEM, giving a text in the same form as a spawn failure.
    res.error = FileErrorText("fork/exec", req.path, ENOMEM);
    return res;
  }
  PipeFds errPipe;
  if (req.captureStderr && pipe2(errPipe.fds, O_CLOEXEC) != 0) {
    res.error = FileErrorText("fork/exec", req.path, errno);
    return res;
  }
  posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (req.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(fa.get(), req.stdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (req.captureStderr) {
    posix_spawn_file_actions_adddup2(fa.get(), errPipe.fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else the daemon holds (bus socket, other calls' files) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);

  std::vector<char*> argv;
  argv.reserve(req.args.size() + 2);
  argv.push_back(const_cast<char*>(req.path.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Children start with default signal handling and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int r = posix_spawn(&pid, req.path.c_str(), fa.get(), &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (r != 0) {
    res.error = FileErrorText("fork/exec", req.path, r);
    return res;
  }
  if (req.captureStderr) {
    // The parent's write end must be closed, or read would never see end-of-file after the child
    // exits.
    errPipe.closeEnd(1);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errPipe.fds[0], buf, sizeof buf);
      if (n > 0) {
        // Bounded, so a chatty program cannot grow the daemon without limit.
        if (res.capturedStderr.size() < kMaxCapture)
          res.capturedStderr.append(buf, std::min(static_cast<size_t>(n), kMaxCapture - res.capturedStderr.size()));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  int status = 0;
  // Retried on EINTR; any other error returns with ok still false.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      res.error = "wait: " + SystemErrorText(errno);
      return res;
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) {
      res.ok = true;
    } else {
      res.error = "exit status " + std::to_string(WEXITSTATUS(status));
    }
  } else if (WIFSIGNALED(status)) {
    res.error = "signal: " + signalName(WTERMSIG(status));
  } else {
    // Neither exited nor signalled: the raw status number is reported.
    res.error = "exit status " + std::to_string(status);
  }
  return res;
}

}  // namespace dac_audit
