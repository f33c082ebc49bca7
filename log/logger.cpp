/*
 * Builds each message as "base:line: text", adds the caller chain for error-class levels, and
 * hands the result to every backend in turn, ignoring their results. A fatal message is followed
 * by the crash-reporter hand-off and an immediate _exit. A panic message raises PanicError whether
 * or not it was logged. NewLogger assembles a logger from the environment in this order: restart
 * description, starting level, console backend, syslog backend.
 */
#include "log/logger.h"

#include <unistd.h>

#include <exception>

#include "log/backend_console.h"
#include "log/backend_syslog.h"
#include "log/caller_chain.h"
#include "log/crash_reporter.h"
#include "log/default_level.h"
#include "log/fallback_writer.h"
#include "utils/file.h"

namespace logging {
namespace {

constexpr const char* kConsoleStyleVariable = "QOM_DEBUG_CONSOLE";

// True for levels from LevelFatal through LevelError in Priority's order; only these pay for
// unwinding the stack and reading debug information.
bool hasCallerChain(Priority level) { return level >= LevelFatal && level <= LevelError; }

}  // namespace

Logger::Logger(std::string name, LoggerSetup setup) : name_(std::move(name)), setup_(std::move(setup)) {}

Logger::~Logger() = default;

// A relaxed store, so other threads see the new level with no ordering against other writes;
// returning *this allows chaining.
Logger& Logger::SetLogLevel(int level) noexcept {
  level_.store(level, std::memory_order_relaxed);
  return *this;
}

bool Logger::AddBackend(std::unique_ptr<Backend> backend) {
  // Null is refused; this is how AddBackendSyslog reports an unreachable log socket as false.
  if (!backend) return false;
  const std::lock_guard guard(backendsLock_);
  backends_.push_back(std::move(backend));
  return true;
}

void Logger::RemoveBackend(BackendKind kind) {
  // Walks from the end so that erasing index i leaves the indices still to visit unchanged, and
  // removes every backend of the given kind. Each one is closed only after the lock is released.
  for (std::size_t i = backends_.size(); i-- > 0;) {
    if (backends_[i]->Kind() != kind) continue;
    std::unique_ptr<Backend> removed;
    {
      const std::lock_guard guard(backendsLock_);
      removed = std::move(backends_[i]);
      backends_.erase(backends_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    (void)removed->close();
  }
}

void Logger::ResetBackends() {
  for (auto& backend : backends_) (void)backend->close();
  backends_.clear();
}

bool Logger::AddBackendConsole() {
  // The presence of QOM_DEBUG_CONSOLE alone, with any value, selects the syslog-style console
  // format.
  const bool syslogMode = utils::IsEnvExists(kConsoleStyleVariable, setup_.Environment());
  return AddBackend(newBackendConsole(name_, syslogMode, setup_.consoleFd));
}

void Logger::RemoveBackendConsole() { RemoveBackend(BackendKind::Console); }

bool Logger::AddBackendSyslog() {
  return AddBackend(newBackendSyslog(name_, FallbackWriter(setup_.fallbackFd), setup_.syslogSocketPath));
}

void Logger::RemoveBackendSyslog() { RemoveBackend(BackendKind::Syslog); }

void Logger::SetRestartCommand(std::string path, std::vector<std::string> args) {
  config_.SetRestartCommand(std::move(path), std::move(args));
}

void Logger::AddExtArgForRestart(std::string arg) { config_.AddExtArgForRestart(std::move(arg)); }

void Logger::write(Priority level, const std::source_location& loc, std::string_view text) {
  const std::string_view file = loc.file_name();
  const bool located = !file.empty() && loc.line() > 0;
  std::string message;
  message.reserve(text.size() + 48);
  message += located ? utils::BaseName(file) : ".";
  message += ':';
  message += std::to_string(located ? loc.line() : 0);
  message += ": ";
  message += text;
  // An unlocated message gets no chain, even at Error level.
  if (located && hasCallerChain(level)) AppendCallerChain(message, CallerFrames());
  for (const auto& backend : backends_) (void)backend->log(level, message);
}

void Logger::writeValues(Priority level, const std::source_location& loc, std::span<const Arg> args) {
  std::string text;
  JoinValues(text, args);
  write(level, loc, text);
}

void Logger::writeFormat(Priority level, const Format& format, std::span<const Arg> args) {
  std::string text;
  FormatValues(text, format.text(), args);
  write(level, format.location(), text);
}

void Logger::panicValues(const std::source_location& loc, std::span<const Arg> args) {
  std::string text;
  JoinValues(text, args);
  // The text is built even when Panic is disabled, because the exception carries it.
  if (enabled(LevelPanic)) write(LevelPanic, loc, text);
  throw PanicError(text);
}

void Logger::panicFormat(const Format& format, std::span<const Arg> args) {
  std::string text;
  FormatValues(text, format.text(), args);
  if (enabled(LevelPanic)) write(LevelPanic, format.location(), text);
  throw PanicError(text);
}

void Logger::fatalValues(const std::source_location& loc, std::span<const Arg> args) {
  if (enabled(LevelFatal)) writeValues(LevelFatal, loc, args);
  endAfterFatal();
}

void Logger::fatalFormat(const Format& format, std::span<const Arg> args) {
  if (enabled(LevelFatal)) writeFormat(LevelFatal, format, args);
  endAfterFatal();
}

// Runs after the message has gone to the backends. _exit skips atexit handlers, static destructors
// and stdio flushing, and the backends are not closed.
void Logger::endAfterFatal() {
  HandOffToCrashReporter(*this, config_);
  // No clean-up of the failing program may run.
  ::_exit(1);
}

std::shared_ptr<Logger> NewLogger(std::string name) { return NewLogger(std::move(name), LoggerSetup{}); }

std::shared_ptr<Logger> NewLogger(std::string name, LoggerSetup setup) {
  const FallbackWriter fallback(setup.fallbackFd);
  std::shared_ptr<Logger> logger;
  // A throw from any step keeps the logger built so far, with whatever level and backends it had
  // reached. Only a throw before construction yields a Logger made from the name alone.
  try {
    const utils::Environment env = setup.Environment();
    const std::string markerPath = setup.debugMarkerPath;
    logger = std::make_shared<Logger>(name, std::move(setup));
    logger->SetConfig(CurrentRestartConfig(name, env));
    logger->SetLogLevel(DefaultLevel(name, env, markerPath, fallback));
    logger->AddBackendConsole();
    logger->AddBackendSyslog();
  } catch (const std::exception& e) {
    fallback.Write(std::string("<info> dbus unavailable, ") + e.what());
    if (!logger) logger = std::make_shared<Logger>(std::move(name));
  }
  return logger;
}

}  // namespace logging
