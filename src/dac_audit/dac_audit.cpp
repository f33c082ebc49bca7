/*
 * Publishes DACAudit on the bus. DescribeType registers each member function as an operation,
 * names the arguments and results of the bus methods, and declares the RuleStatusChanged signal.
 * Each method hands the AuditContext it holds, plus the caller's bus name where the work
 * authorizes, to the free function of the same name. GetFilterKeys answers from constants alone.
 */
#include "src/dac_audit/dac_audit.h"

#include "src/dac_audit/audit_switch.h"
#include "src/dac_audit/log_export.h"
#include "src/dac_audit/rule_keys.h"
#include "src/dac_audit/rules_file.h"

namespace dac_audit {

using dbusutil::BusError;
using dbusutil::CallerName;
using dbusutil::Dispatch;

// In each Method entry, the second string names the arguments and the third names the results.
dbusutil::TypeDescription DACAudit::DescribeType() {
  return dbusutil::Describe<DACAudit>("DACAudit")
      .Op("Enable", &DACAudit::Enable)
      .Op("ExportLog", &DACAudit::ExportLog)
      // Answered on the bus thread: a constant, and a read of one small local file.
      .Op("GetFilterKeys", &DACAudit::GetFilterKeys, Dispatch::BusThread)
      .Op("GetRule", &DACAudit::GetRule, Dispatch::BusThread)
      .Op("SetRule", &DACAudit::SetRule)
      .Op("GetInterfaceName", &DACAudit::GetInterfaceName)  // no BusError result: never a bus method
      .Method("Enable", "enabled", "")
      .Method("GetRule", "key", "status")
      .Method("SetRule", "key, status", "res")
      .Method("ExportLog", "logPath,key,uid,word,startdatetime,enddatetime,exe", "res")
      .Method("GetFilterKeys", "", "keys")
      .Signal<std::string, bool>("RuleStatusChanged", {"key", "status"});
}

BusError DACAudit::Enable(CallerName caller, bool enabled) { return dac_audit::Enable(ctx_, caller, enabled); }

// The caller name is dropped: reading a rule needs no authorization here.
std::tuple<bool, BusError> DACAudit::GetRule(CallerName, std::string key) { return dac_audit::GetRule(ctx_, key); }

std::tuple<bool, BusError> DACAudit::SetRule(CallerName caller, std::string key, bool status) {
  return dac_audit::SetRule(ctx_, caller, key, status);
}

std::tuple<bool, BusError> DACAudit::ExportLog(CallerName caller, std::string logPath, std::string key,
                                               std::string uid, std::string word, std::string startdatetime,
                                               std::string enddatetime, std::string exe) {
  // Brace initialisation is positional, so this order must match ExportRequest's fields or strings
  // land in the wrong fields.
  ExportRequest req{std::move(logPath), std::move(key),          std::move(uid), std::move(word),
                    std::move(startdatetime), std::move(enddatetime), std::move(exe)};
  return dac_audit::ExportLog(ctx_, caller, req);
}

std::tuple<std::vector<std::string>, BusError> DACAudit::GetFilterKeys(CallerName) {
  // Always the same two keys in this order, with no error.
  return {{std::string(kAccessControlKey), std::string(kNewFileKey)}, std::nullopt};
}

}  // namespace dac_audit
