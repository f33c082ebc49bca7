#pragma once
// The real daemon started with a private /tmp (private_tmp_exec), for tests
// that must see every file it leaves there and no other program's. Used by
// the thread that started it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dac_environment.h"
#include "daemon_process.h"
#include "deadline.h"
#include "process_spawn.h"

namespace zat::test {

struct PrivateTmpDaemonOptions {
  std::string busAddress;
  // Mounted over the fixed paths before /tmp is covered, so their sources
  // may lie in the real /tmp.
  std::vector<BindMount> mounts;
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path tmpDir;  // what the daemon sees as /tmp
  // Directories of the real /tmp the daemon must still reach at their own
  // paths: the bus socket's, the test doubles', the test's destinations.
  std::vector<std::filesystem::path> carried;
  bool readOnlyTmp = false;
  std::filesystem::path workDir;  // the daemon's working directory; empty: the test's
  std::vector<std::string> args = {"-logLevel", "6"};
};

// Options for the daemon of `env` with its command doubles: the test bus, the
// rules directory, the doubles and the test users in place, /tmp at `tmpDir`,
// and the bus socket's and the doubles' directories carried. Tests add their
// own directories to `carried`.
PrivateTmpDaemonOptions optionsWithDoubles(DacEnvironment& env, const std::filesystem::path& tmpDir);

// Starts the daemon and waits until it owns its name.
std::expected<std::unique_ptr<DaemonProcess>, std::string> startDaemonWithPrivateTmp(
    PrivateTmpDaemonOptions options, Deadline ready = within());

// The names in `dir` that begin with `prefix`.
std::vector<std::string> namesWithPrefix(const std::filesystem::path& dir, const std::string& prefix);

}  // namespace zat::test
