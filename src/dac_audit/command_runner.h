// Runs an external program by full path with an argument vector (never a
// shell) and waits for it. Standard streams are the null device unless the
// caller supplies descriptors; standard error may be captured in memory.
// Thread use: any thread; each call is independent.
#pragma once

#include <string>
#include <vector>

namespace dac_audit {

struct RunRequest {
  std::string path;               // program to run, also argument 0
  std::vector<std::string> args;  // arguments after argument 0
  int stdoutFd = -1;              // -1: the null device
  bool captureStderr = false;     // else the null device
};

struct RunResult {
  bool ok = false;           // started and ended with exit status 0
  std::string error;         // "exit status N", "signal: NAME" or the start failure
  std::string capturedStderr;
};

RunResult RunCommand(const RunRequest& req);

}  // namespace dac_audit
