// Switching the audit daemon and the rule groups.
// Thread use: any thread; rule changes are serialised inside.
#pragma once

#include <string>
#include <tuple>

#include "src/dac_audit/audit_context.h"

namespace dac_audit {

dbusutil::BusError Enable(const AuditContext& ctx, const std::string& callerName, bool enabled);
std::tuple<bool, dbusutil::BusError> SetRule(const AuditContext& ctx, const std::string& callerName,
                                             const std::string& key, bool status);

}  // namespace dac_audit
