#pragma once
// Starting a child program for a test: argument vector, exact environment,
// output to files, optionally inside a private mount namespace with bind
// mounts over fixed system paths. Bind mounts vanish with the namespace, so
// the real system tree is never changed. Free functions; any thread.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deadline.h"

namespace zat::test {

// `source` is mounted over `target`; both must exist and be of the same kind
// (file over file, directory over directory).
struct BindMount {
  std::filesystem::path source;
  std::filesystem::path target;
};

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value", the whole environment
  std::vector<BindMount> bindMounts;
  bool privateMounts = false;     // a namespace even without bind mounts
  std::filesystem::path stdoutFile;  // empty: /dev/null
  std::filesystem::path stderrFile;  // empty: /dev/null
  int passFd = -1;                // kept open in the child under the same number
  std::filesystem::path workDir;  // empty: the parent's
};

// Forks and execs; returns once the program runs (or reports why it could
// not: a bind mount target that is missing, a failed mount, a failed exec).
// The child is killed when the thread that spawned it ends, so that a
// crashed test leaves nothing running: spawn from a thread that outlives
// the child, such as the test's main thread.
std::expected<pid_t, std::string> spawnProcess(const SpawnRequest& req);

struct ExitStatus {
  bool signaled = false;
  int value = 0;  // exit code, or signal number when signaled
  static ExitStatus exited(int code) { return {false, code}; }
  static ExitStatus killedBy(int sig) { return {true, sig}; }
  bool operator==(const ExitStatus&) const = default;
  std::string describe() const;
};

// Reaps the child if it has ended, without waiting.
std::optional<ExitStatus> tryReap(pid_t pid);
// Waits until the child ends or the deadline passes.
std::optional<ExitStatus> reapBy(pid_t pid, Deadline deadline);
// SIGTERM, then SIGKILL if it has not ended within `grace`; always reaps.
ExitStatus stopProcess(pid_t pid, std::chrono::milliseconds grace);

// Environment entries that sanitizer builds need passed on to children.
std::vector<std::string> sanitizerEnvironment();

}  // namespace zat::test
