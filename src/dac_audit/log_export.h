// Exporting audit records into a new file that the caller names.
// Thread use: any thread; exports share no state.
#pragma once

#include <string>
#include <tuple>

#include "src/dac_audit/audit_context.h"

namespace dac_audit {

struct ExportRequest {
  std::string logPath;
  std::string key;
  std::string uid;
  std::string word;
  std::string startdatetime;
  std::string enddatetime;
  std::string exe;
};

std::tuple<bool, dbusutil::BusError> ExportLog(const AuditContext& ctx, const std::string& callerName,
                                               const ExportRequest& req);

}  // namespace dac_audit
