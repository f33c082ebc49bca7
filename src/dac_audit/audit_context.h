// What the audit object's operations share: the logger, the bus service, and
// the fixed paths. The paths are constants in the shipped daemon; in-process
// tests may build a context with other paths.
// Thread use: immutable after start-up; any thread may read it.
#pragma once

#include <memory>
#include <string>

#include "dbusutil/errors.h"
#include "dbusutil/service.h"
#include "log/logger.h"

namespace dac_audit {

inline constexpr const char* kBusName = "org.varhok.Audit1.DAC";
inline constexpr const char* kInterfaceName = "org.varhok.Audit1.DAC";
inline constexpr const char* kObjectPath = "/org/varhok/Audit1/DAC";
inline constexpr const char* kLoggerName = "zat-audit-dac";

struct AuditPaths {
  std::string rulesFile = "/etc/audit/rules.d/varhok_dac.rules";
  std::string companionFile = "/etc/audit/rules.d/varhok_dac.rules.swap";
  std::string systemctl = "/usr/bin/systemctl";
  std::string augenrules = "/sbin/augenrules";
  std::string ausearch = "/sbin/ausearch";
  std::string grep = "/usr/bin/grep";
  std::string tmpDir = "/tmp";
};

struct AuditContext {
  std::shared_ptr<logging::Logger> log;
  dbusutil::Service* service = nullptr;  // absent in tests of the file logic alone
  AuditPaths paths;
};

// The one error form of the audit object: name "org.varhok.Audit1.DAC", body one string.
inline dbusutil::BusError ServiceError(std::string message) {
  return dbusutil::MakeBusError(kInterfaceName, std::move(message));
}

}  // namespace dac_audit
