#pragma once
// Runs tests/log/logging_program (a real process with a real logger) with an
// exact environment, optionally inside a private mount namespace, and
// collects its exit status and output.

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string_view>
#include <string>
#include <vector>

#include "deadline.h"
#include "process_spawn.h"
#include "temp_dir.h"

namespace logging::test {

struct ProgramRun {
  zat::test::ExitStatus status;
  std::string out;
  std::string err;
};

inline std::filesystem::path loggingProgram() { return ZAT_LOGGING_PROGRAM; }

// `text` as a regular expression that matches exactly it.
inline std::string escapeRegex(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{}-)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Mounts that keep a run away from the machine's own log socket and debug
// marker file: /dev/log (when there is one) becomes /dev/null, and
// /var/cache becomes `cache`, a folder of the test.
inline std::vector<zat::test::BindMount> hermeticMounts(const std::filesystem::path& cache) {
  std::vector<zat::test::BindMount> mounts = {{cache, "/var/cache"}};
  if (std::filesystem::exists(std::filesystem::symlink_status("/dev/log"))) mounts.push_back({"/dev/null", "/dev/log"});
  return mounts;
}

// Runs to the end; a run that outlives the deadline fails the calling test.
inline ProgramRun runLoggingProgram(const zat::test::TempDir& dir, std::vector<std::string> argv,
                                    std::vector<std::string> env, std::vector<zat::test::BindMount> mounts,
                                    const std::filesystem::path& workDir = {}) {
  static int runs = 0;
  const std::string tag = "run" + std::to_string(++runs);
  zat::test::SpawnRequest launch;
  launch.argv = std::move(argv);
  launch.env = std::move(env);
  launch.bindMounts = std::move(mounts);
  launch.stdoutFile = dir / (tag + ".out");
  launch.stderrFile = dir / (tag + ".err");
  launch.workDir = workDir;
  ProgramRun run;
  const auto pid = zat::test::spawnProcess(launch);
  if (!pid) {
    ADD_FAILURE() << pid.error();
    return run;
  }
  const auto status = zat::test::reapBy(*pid, zat::test::within());
  if (!status) {
    ADD_FAILURE() << "logging_program did not end";
    run.status = zat::test::stopProcess(*pid, std::chrono::milliseconds(100));
  } else {
    run.status = *status;
  }
  run.out = zat::test::readText(launch.stdoutFile);
  run.err = zat::test::readText(launch.stderrFile);
  return run;
}

}  // namespace logging::test
