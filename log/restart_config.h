#pragma once

// The restart description given to the crash reporter: how to start the
// failing program again. Built when the logger is created.
//
// Thread use: not synchronised; changed only during start-up, read by the
// thread that logs a fatal message.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace logging {

struct RestartConfig {
  std::string AppName;
  // Program path (absolute) followed by its arguments.
  std::vector<std::string> RestartCommand;
  // Sorted by name in byte order.
  std::map<std::string, std::string> RestartEnv;
  std::string RestartDirectory;
  std::string LogDetail;

  void SetRestartCommand(std::string path, std::vector<std::string> args);
  // Appends unless equal to one of the arguments after the program path.
  void AddExtArgForRestart(std::string arg);
};

// `argv` as the program got it, `env` as "NAME=value" entries, `cwd` nothing
// when it cannot be read. Without a program name (an empty argv, or an empty
// first argument) the command starts with `executable`, the running program's
// path, when that is known.
RestartConfig BuildRestartConfig(std::string name, std::span<const std::string> argv,
                                 std::span<const std::string> env, const std::optional<std::string>& cwd,
                                 const std::optional<std::string>& executable);
// The same for this process (/proc/self/cmdline, getcwd, /proc/self/exe) with `env`.
RestartConfig CurrentRestartConfig(std::string name, std::span<const std::string> env);

// Compact JSON with members in field order and <, >, & escaped as \u003c, \u003e, \u0026.
std::expected<std::string, std::string> EncodeRestartConfig(const RestartConfig& config);

}  // namespace logging
