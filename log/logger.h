#pragma once

// The named logger: numeric level from the environment, console and system-log
// backends, caller positions, and the crash-reporter hand-off for Fatal.
//
// Call sites: logger->Info("GetRule res = ", n);  logger->Errorf("launch %s %v", path, args);
// The first parameter (`Where` or `Format`) picks up the caller's source
// position; values are kept by address only, so a suppressed message costs one
// comparison and no formatting.

#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log/backend.h"
#include "log/logger_setup.h"
#include "log/priority.h"
#include "log/restart_config.h"
#include "log/value_text.h"

namespace logging {

// The first value of a plain log call, carrying the caller's source position.
class Where {
 public:
  template <class T>
  Where(const T& value, std::source_location loc = std::source_location::current()) noexcept  // NOLINT: implicit on purpose
      : arg_(Arg::Of(value)), loc_(loc) {}
  const Arg& arg() const noexcept { return arg_; }
  const std::source_location& location() const noexcept { return loc_; }

 private:
  Arg arg_;
  std::source_location loc_;
};

// The format text of an f-variant call, carrying the caller's source position.
class Format {
 public:
  Format(const char* text, std::source_location loc = std::source_location::current()) noexcept  // NOLINT
      : text_(text == nullptr ? "" : text), loc_(loc) {}
  Format(const std::string& text, std::source_location loc = std::source_location::current()) noexcept  // NOLINT
      : text_(text), loc_(loc) {}
  Format(std::string_view text, std::source_location loc = std::source_location::current()) noexcept  // NOLINT
      : text_(text), loc_(loc) {}
  std::string_view text() const noexcept { return text_; }
  const std::source_location& location() const noexcept { return loc_; }

 private:
  std::string_view text_;
  std::source_location loc_;
};

// Raised by Panic and Panicf whatever the level; what() is the message text
// without the source position.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thread use: any thread may log at any time. SetLogLevel, the backend
// operations and the restart-command setters are meant for start-up, before
// other threads log: the backend list is walked without a lock.
class Logger {
 public:
  // A bare logger: level 0 (Disable), no backends, an empty restart
  // description. NewLogger completes it from the process; `setup` replaces
  // the process's environment, paths and descriptors in tests.
  explicit Logger(std::string name, LoggerSetup setup = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& Name() const noexcept { return name_; }

  // Stored without a range check.
  Logger& SetLogLevel(int level) noexcept;
  Priority GetLogLevel() const noexcept { return static_cast<Priority>(level_.load(std::memory_order_relaxed)); }

  // Appends; refuses (false) an empty backend.
  bool AddBackend(std::unique_ptr<Backend> backend);
  // Removes and closes every backend of that kind, last first.
  void RemoveBackend(BackendKind kind);
  // Closes every backend in order and empties the list.
  void ResetBackends();
  // Console backend in syslog style when QOM_DEBUG_CONSOLE is present.
  bool AddBackendConsole();
  void RemoveBackendConsole();
  // False when the system log is not available (reported on standard error).
  bool AddBackendSyslog();
  void RemoveBackendSyslog();

  // The restart description handed to the crash reporter by Fatal.
  void SetRestartCommand(std::string path, std::vector<std::string> args);
  void AddExtArgForRestart(std::string arg);
  const RestartConfig& Config() const noexcept { return config_; }
  void SetConfig(RestartConfig config) { config_ = std::move(config); }

  // Plain variants: values in their default text form joined by single spaces.
  template <class... A>
  void Debug(Where first, const A&... rest) { logValues(LevelDebug, first, rest...); }
  void Debug(std::source_location loc = std::source_location::current()) { logEmpty(LevelDebug, loc); }
  template <class... A>
  void Info(Where first, const A&... rest) { logValues(LevelInfo, first, rest...); }
  void Info(std::source_location loc = std::source_location::current()) { logEmpty(LevelInfo, loc); }
  template <class... A>
  void Warning(Where first, const A&... rest) { logValues(LevelWarning, first, rest...); }
  void Warning(std::source_location loc = std::source_location::current()) { logEmpty(LevelWarning, loc); }
  template <class... A>
  void Error(Where first, const A&... rest) { logValues(LevelError, first, rest...); }
  void Error(std::source_location loc = std::source_location::current()) { logEmpty(LevelError, loc); }
  // Writes, then throws PanicError.
  template <class... A>
  [[noreturn]] void Panic(Where first, const A&... rest) {
    const Arg args[] = {first.arg(), Arg::Of(rest)...};
    panicValues(first.location(), args);
  }
  [[noreturn]] void Panic(std::source_location loc = std::source_location::current()) { panicValues(loc, {}); }
  // Writes, hands off to the crash reporter, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatal(Where first, const A&... rest) {
    const Arg args[] = {first.arg(), Arg::Of(rest)...};
    fatalValues(first.location(), args);
  }
  [[noreturn]] void Fatal(std::source_location loc = std::source_location::current()) { fatalValues(loc, {}); }

  // printf-style variants.
  template <class... A>
  void Debugf(Format format, const A&... args) { logFormat(LevelDebug, format, args...); }
  template <class... A>
  void Infof(Format format, const A&... args) { logFormat(LevelInfo, format, args...); }
  template <class... A>
  void Warningf(Format format, const A&... args) { logFormat(LevelWarning, format, args...); }
  template <class... A>
  void Errorf(Format format, const A&... args) { logFormat(LevelError, format, args...); }
  template <class... A>
  [[noreturn]] void Panicf(Format format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      panicFormat(format, {});
    } else {
      const Arg list[] = {Arg::Of(args)...};
      panicFormat(format, list);
    }
  }
  template <class... A>
  [[noreturn]] void Fatalf(Format format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      fatalFormat(format, {});
    } else {
      const Arg list[] = {Arg::Of(args)...};
      fatalFormat(format, list);
    }
  }

 private:
  bool enabled(Priority level) const noexcept { return level <= level_.load(std::memory_order_relaxed); }

  template <class... A>
  void logValues(Priority level, const Where& first, const A&... rest) {
    if (!enabled(level)) return;
    const Arg args[] = {first.arg(), Arg::Of(rest)...};
    writeValues(level, first.location(), args);
  }
  void logEmpty(Priority level, const std::source_location& loc) {
    if (!enabled(level)) return;
    writeValues(level, loc, {});
  }
  template <class... A>
  void logFormat(Priority level, const Format& format, const A&... args) {
    if (!enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      writeFormat(level, format, {});
    } else {
      const Arg list[] = {Arg::Of(args)...};
      writeFormat(level, format, list);
    }
  }

  void writeValues(Priority level, const std::source_location& loc, std::span<const Arg> args);
  void writeFormat(Priority level, const Format& format, std::span<const Arg> args);
  [[noreturn]] void panicValues(const std::source_location& loc, std::span<const Arg> args);
  [[noreturn]] void panicFormat(const Format& format, std::span<const Arg> args);
  [[noreturn]] void fatalValues(const std::source_location& loc, std::span<const Arg> args);
  [[noreturn]] void fatalFormat(const Format& format, std::span<const Arg> args);
  // Builds position, text and caller chain, and hands the message to every backend.
  void write(Priority level, const std::source_location& loc, std::string_view text);
  [[noreturn]] void endAfterFatal();

  std::string name_;
  std::atomic<int> level_{LevelDisable};
  std::vector<std::unique_ptr<Backend>> backends_;
  std::mutex backendsLock_;
  RestartConfig config_;
  LoggerSetup setup_;
};

// Creates the logger `name`: restart description, level from the environment,
// console and system-log backends. Problems are reported on standard error.
std::shared_ptr<Logger> NewLogger(std::string name);
std::shared_ptr<Logger> NewLogger(std::string name, LoggerSetup setup);

}  // namespace logging
