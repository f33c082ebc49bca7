#pragma once

// Where a logger meets the process: environment, marker file, log socket and
// file descriptors. The defaults are the real ones; tests substitute their own.

#include <unistd.h>

#include <optional>
#include <string>

#include "utils/os.h"

namespace logging {

inline constexpr const char* kDebugMarkerPath = "/var/cache/qom_debug";
inline constexpr const char* kSyslogSocketPath = "/dev/log";

struct LoggerSetup {
  // Nothing means the process environment, read when needed.
  std::optional<utils::Environment> environment;
  std::string debugMarkerPath = kDebugMarkerPath;
  std::string syslogSocketPath = kSyslogSocketPath;
  int consoleFd = STDOUT_FILENO;
  // The fallback writer's destination, for the logger's own problems.
  int fallbackFd = STDERR_FILENO;

  utils::Environment Environment() const { return environment ? *environment : utils::Environ(); }
};

}  // namespace logging
