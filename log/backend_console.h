#pragma once

// Writes each message as a line on standard output: "<tag> message", in
// syslog style "Jan 2 15:04:05 host name[pid]: <tag> message".
// Thread use: log() from any thread; each line is one write.

#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "log/backend.h"

namespace logging {

// "<error>", "<warning>", "<info>", "<debug>"; empty for levels outside 1..6.
std::string_view LevelTag(Priority level) noexcept;

// "Jan 2 15:04:05 host name[pid]:" for the local time `now`.
std::string SyslogStylePrefix(std::string_view name, std::time_t now);

class backendConsole final : public Backend {
 public:
  backendConsole(std::string name, bool syslogMode, int fd) : name_(std::move(name)), syslogMode_(syslogMode), fd_(fd) {}
  BackendKind Kind() const noexcept override { return BackendKind::Console; }
  BackendResult close() override { return {}; }
  BackendResult log(Priority level, std::string_view message) override;

 private:
  std::string name_;
  bool syslogMode_;
  int fd_;
};

std::unique_ptr<Backend> newBackendConsole(std::string name, bool syslogMode, int fd = STDOUT_FILENO);

}  // namespace logging
