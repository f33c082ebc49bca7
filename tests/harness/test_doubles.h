#pragma once
// Test doubles for the programs the daemon runs by fixed path. One shell
// script (tests/doubles/command_double.sh) is bind-mounted over each of
// /usr/bin/systemctl, /usr/sbin/augenrules and /usr/sbin/ausearch (/sbin is
// /usr/sbin here) in the daemon's mount namespace. It records every
// invocation and behaves as this class tells it, through files under
// dir(), which the script finds through ZAT_TEST_DOUBLE_DIR in the
// environment the daemon passes on. Used by the thread that made it.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"
#include "process_spawn.h"
#include "temp_dir.h"

#ifndef ZAT_COMMAND_DOUBLE_PATH
#error "ZAT_COMMAND_DOUBLE_PATH must name tests/doubles/command_double.sh"
#endif

namespace zat::test {

inline constexpr const char* kDoubleDirVariable = "ZAT_TEST_DOUBLE_DIR";

// What one program (or one program given one first argument) does.
struct DoubleBehaviour {
  int exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
  std::string signal;  // "TERM", "KILL", ...: ends by that signal instead of exiting
  bool hold = false;   // waits until release() before doing the rest
};

// One recorded invocation.
struct Invocation {
  std::string program;            // "systemctl", "augenrules", "ausearch"
  std::vector<std::string> argv;  // arguments after the program
  std::string stdinPath, stdoutPath, stderrPath;  // what fds 0-2 pointed at
  std::string cwd;
};

class TestDoubles {
 public:
  TestDoubles();
  // Releases any held invocation, so that no double outlives the test.
  ~TestDoubles();
  TestDoubles(const TestDoubles&) = delete;
  TestDoubles& operator=(const TestDoubles&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  // The environment entry the daemon needs: {ZAT_TEST_DOUBLE_DIR, dir()}.
  std::pair<std::string, std::string> environment() const;
  // The three mounts of the double over the real programs.
  std::vector<BindMount> bindMounts() const;
  // A file that cannot be executed: mount it over a program to make it
  // impossible to start.
  std::filesystem::path notExecutable() const;

  // Sets what `program` does; with `firstArgument`, only for invocations
  // whose first argument is exactly that (the whole behaviour, not merged
  // with the program's own).
  void set(const std::string& program, const DoubleBehaviour& b,
           const std::string& firstArgument = "");
  // Back to exit status 0 and no output.
  void reset(const std::string& program, const std::string& firstArgument = "");
  // Lets every held invocation of the program go on, and holds no more.
  void release(const std::string& program, const std::string& firstArgument = "");

  // Invocations so far, in order; all programs when `program` is empty.
  std::vector<Invocation> invocations(const std::string& program = "") const;
  // Waits until at least `count` invocations of the program are recorded.
  bool waitForInvocations(const std::string& program, size_t count, Deadline deadline) const;

 private:
  std::filesystem::path controlDir(const std::string& program, const std::string& firstArgument) const;
  TempDir dir_{"zat-doubles"};
};

}  // namespace zat::test
