// Methods whose modules are still being written answer with a service error.
#include "src/dac_audit/audit_switch.h"
#include "src/dac_audit/authorize.h"
#include "src/dac_audit/log_export.h"
#include "src/dac_audit/rules_file.h"

namespace dac_audit {

namespace {
dbusutil::BusError notYet() { return ServiceError("not available in this build"); }
}  // namespace

int IsConfigfileRuleSet(const AuditContext&, std::string_view) { return -2; }
std::tuple<bool, dbusutil::BusError> WriteRule(const AuditContext&, std::string_view, bool) { return {false, notYet()}; }
std::tuple<bool, dbusutil::BusError> GetRule(const AuditContext&, std::string_view) { return {false, notYet()}; }
dbusutil::BusError AuthorizeCaller(const AuditContext&, const std::string&) { return notYet(); }
dbusutil::BusError Enable(const AuditContext&, const std::string&, bool) { return notYet(); }
std::tuple<bool, dbusutil::BusError> SetRule(const AuditContext&, const std::string&, const std::string&, bool) {
  return {false, notYet()};
}
std::tuple<bool, dbusutil::BusError> ExportLog(const AuditContext&, const std::string&, const ExportRequest&) {
  return {false, notYet()};
}

}  // namespace dac_audit
