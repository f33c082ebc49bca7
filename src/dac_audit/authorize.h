// Whether a caller may change audit settings, from its bus credentials and
// the security-enhancement service.
// Thread use: any thread; the last known status is one atomic flag.
#pragma once

#include <string>

#include "src/dac_audit/audit_context.h"

namespace dac_audit {

// Absent when the caller may go on; else the service error to send back.
dbusutil::BusError AuthorizeCaller(const AuditContext& ctx, const std::string& callerName);

}  // namespace dac_audit
