// The rules file: status of a rule group, adding and removing a group.
// Thread use: any thread. Changes must not interleave: SetRule holds one
// process-wide lock (audit_switch.cpp) across its write, reload and undo;
// other callers of the writing functions must hold it too or be alone.
#pragma once

#include <expected>
#include <string_view>
#include <tuple>

#include "src/dac_audit/audit_context.h"

namespace dac_audit {

// -2 not configured, 0 group absent, 1 group present.
int IsConfigfileRuleSet(const AuditContext& ctx, std::string_view key);

// What a successful change did: whether the file was touched at all, so that
// a failed reload knows whether there is anything to undo.
enum class RuleWrite { Unchanged, Changed };

// Brings the rules file to the requested state for the key's group; on
// failure the service error carries the failed file operation's text.
std::expected<RuleWrite, dbusutil::DBusError> ApplyRule(const AuditContext& ctx, std::string_view key,
                                                        bool status);

// ApplyRule in the (ok, error) form of the audit object's methods.
std::tuple<bool, dbusutil::BusError> WriteRule(const AuditContext& ctx, std::string_view key, bool status);

// The bus method: whether the key's group is set.
std::tuple<bool, dbusutil::BusError> GetRule(const AuditContext& ctx, std::string_view key);

}  // namespace dac_audit
