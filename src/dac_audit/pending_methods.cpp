// Methods whose modules are still being written answer with a service error.
#include "src/dac_audit/audit_switch.h"
#include "src/dac_audit/authorize.h"
#include "src/dac_audit/log_export.h"
#include "src/dac_audit/rules_file.h"

namespace dac_audit {

namespace {
dbusutil::BusError notYet() { return ServiceError("not available in this build"); }
}  // namespace

std::tuple<bool, dbusutil::BusError> ExportLog(const AuditContext&, const std::string&, const ExportRequest&) {
  return {false, notYet()};
}

}  // namespace dac_audit
