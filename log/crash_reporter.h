#pragma once

// Hands a fatal failure to the system's crash reporter: writes the restart
// description to a new private file and starts the reporter on it, without
// waiting for it.
// Thread use: the thread that logs the fatal message; the process ends after.

#include <string>
#include <vector>

#include "log/restart_config.h"

namespace logging {

class Logger;

inline constexpr const char* kCrashReporterPath = "/usr/bin/varhok-crash-reporter";
inline constexpr const char* kCrashReporterConfigPrefix = "varhok_crash_reporter_config_";

// Does nothing when the crash reporter is not installed. Problems are logged
// through `logger` at Error level; progress at Info level.
void HandOffToCrashReporter(Logger& logger, RestartConfig& config);

}  // namespace logging
