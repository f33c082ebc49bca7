// The setting every benchmark runs in: a private test bus, the real daemon
// (default log level, a configured rules file, command doubles, the
// security-enhancement stand-in) and the minimal reference service on the
// same bus. Used by the thread that made it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "dac_environment.h"
#include "load.h"

#ifndef ZAT_MINIMAL_SERVICE_PATH
#error "ZAT_MINIMAL_SERVICE_PATH must name the minimal_service binary"
#endif

namespace zat::bench {

inline constexpr const char* kMinimalName = "org.varhok.Bench.Minimal";

class BenchEnv {
 public:
  static std::expected<std::unique_ptr<BenchEnv>, std::string> create();

  // (Re)starts the daemon with its default log level and waits for its name.
  std::expected<void, std::string> startDaemon();
  std::expected<void, std::string> startMinimal();
  void stopMinimal() { minimal_.reset(); }

  test::DacEnvironment& dac() { return *dac_; }
  const std::string& address() { return dac_->bus().address(); }
  pid_t daemonPid() { return dac_->daemon().pid(); }
  pid_t minimalPid() { return minimal_ ? minimal_->pid() : 0; }
  pid_t busPid() { return dac_->bus().pid(); }

  static Endpoint daemonEndpoint();
  static Endpoint minimalEndpoint();

 private:
  BenchEnv() = default;
  std::unique_ptr<test::DacEnvironment> dac_;
  std::unique_ptr<test::DaemonProcess> minimal_;
};

// The rules file content under which GetRule of the access-control key answers true.
std::string configuredRules();

}  // namespace zat::bench
