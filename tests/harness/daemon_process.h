#pragma once
// A program under test running as a child of the test: by default the real
// daemon, pointed at a test bus, optionally inside a private mount namespace
// with test files bind-mounted over its fixed paths. Standard output and
// standard error go to files the test can read while it runs. Used by the
// thread that started it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection.h"
#include "deadline.h"
#include "process_spawn.h"
#include "temp_dir.h"

#ifndef ZAT_DAEMON_PATH
#error "ZAT_DAEMON_PATH must name the daemon binary"
#endif

namespace zat::test {

inline constexpr const char* kDaemonPath = ZAT_DAEMON_PATH;

struct DaemonOptions {
  std::filesystem::path program = kDaemonPath;
  std::vector<std::string> args;
  // Becomes DBUS_SYSTEM_BUS_ADDRESS when not empty.
  std::string busAddress;
  // Added to the environment. The base environment is only PATH, the bus
  // address and the sanitizers' options: nothing else leaks in from the test.
  std::vector<std::pair<std::string, std::string>> env;
  // Non-empty: runs in a private mount namespace with these mounts.
  std::vector<BindMount> bindMounts;
  bool privateMounts = false;
  std::filesystem::path workDir;  // empty: the test's own
};

enum class Stream { Stdout, Stderr };

class DaemonProcess {
 public:
  static std::expected<std::unique_ptr<DaemonProcess>, std::string> start(DaemonOptions options);
  // Ends the program (SIGTERM, then SIGKILL) and reaps it.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  const DaemonOptions& options() const { return options_; }

  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits until the stream contains the text.
  bool waitForOutput(std::string_view text, Deadline deadline, Stream stream = Stream::Stdout) const;

  // Waits until the name has an owner on the program's bus. Fails at once,
  // with the exit status and the program's standard error, when the program
  // ends first.
  std::expected<void, std::string> waitForName(const std::string& name, Deadline deadline);

  // The exit status once the program has ended; nullopt at the deadline.
  std::optional<ExitStatus> waitExit(Deadline deadline);
  std::optional<ExitStatus> exitStatus() const { return exit_; }
  bool running();
  void kill(int sig);

  // "exit status 2; stderr: ..." for test failure messages.
  std::string describe();

 private:
  DaemonProcess() = default;
  DaemonOptions options_;
  TempDir dir_{"zat-proc"};
  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
  std::optional<Connection> conn_;
};

}  // namespace zat::test
