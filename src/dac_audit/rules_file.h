// The rules file: status of a rule group, adding and removing a group.
// Thread use: any thread; changes are serialised by the caller (see
// RulesFileLock in audit_switch).
#pragma once

#include <string_view>
#include <tuple>

#include "src/dac_audit/audit_context.h"

namespace dac_audit {

// -2 not configured, 0 group absent, 1 group present.
int IsConfigfileRuleSet(const AuditContext& ctx, std::string_view key);

// Brings the rules file to the requested state for the key's group.
std::tuple<bool, dbusutil::BusError> WriteRule(const AuditContext& ctx, std::string_view key, bool status);

// The bus method: whether the key's group is set.
std::tuple<bool, dbusutil::BusError> GetRule(const AuditContext& ctx, std::string_view key);

}  // namespace dac_audit
