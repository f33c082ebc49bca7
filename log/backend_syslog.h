#pragma once

// Sends each message as one record to the local system log socket, facility
// daemon, with the logger's name as identity and the process id.
// Thread use: log() from any thread (records are sent under one lock);
// close() only while no other thread logs.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/backend.h"
#include "log/fallback_writer.h"
#include "utils/unique_fd.h"

namespace logging {

// The syslog severity of a level: 0 for Fatal and Panic, 3 Error, 4 Warning,
// 6 Info, 7 Debug; -1 outside 1..6.
int SyslogSeverity(Priority level) noexcept;

// A connection to a local datagram (or stream) log socket.
class syslogWriter {
 public:
  static std::expected<syslogWriter, std::string> Connect(std::string path, std::string identity);
  // One record "<PRI>Mmm dd hh:mm:ss identity[pid]: message"; reconnects once
  // when the log daemon went away.
  BackendResult Send(int severity, std::string_view message);
  void Close();

 private:
  syslogWriter(std::string path, std::string identity, utils::UniqueFd fd, bool stream)
      : path_(std::move(path)), identity_(std::move(identity)), fd_(std::move(fd)), stream_(stream) {}
  BackendResult sendOnce(std::string_view record);

  std::string path_;
  std::string identity_;
  utils::UniqueFd fd_;
  bool stream_;
};

class backendSyslog final : public Backend {
 public:
  backendSyslog(std::string name, syslogWriter writer) : name_(std::move(name)), writer_(std::move(writer)) {}
  BackendKind Kind() const noexcept override { return BackendKind::Syslog; }
  BackendResult close() override;
  BackendResult log(Priority level, std::string_view message) override;

 private:
  std::string name_;
  std::mutex writeLock_;
  syslogWriter writer_;
};

// Nothing (and a line on the fallback writer) when the log socket cannot be reached.
std::unique_ptr<Backend> newBackendSyslog(std::string name, const FallbackWriter& fallback,
                                          std::string socketPath = "/dev/log");

}  // namespace logging
