#include "src/dac_audit/audit_switch.h"

#include <mutex>

#include "src/dac_audit/authorize.h"
#include "src/dac_audit/command_runner.h"
#include "src/dac_audit/rule_keys.h"
#include "src/dac_audit/rules_file.h"

namespace dac_audit {

namespace {

// Held from a rule change to the end of its reload (and undo, and signal), so
// that concurrent SetRule calls never interleave their reads and writes of
// the rules file and its companion, and their signals follow the file's order.
std::mutex rulesFileMu;

// The failure text of one systemctl run on the audit daemon's unit, or "".
std::string systemctl(const AuditContext& ctx, const char* verb) {
  RunResult r = RunCommand({ctx.paths.systemctl, {verb, "auditd"}});
  return r.ok ? std::string() : r.error;
}

}  // namespace

dbusutil::BusError Enable(const AuditContext& ctx, const std::string& callerName, bool enabled) {
  if (auto refused = AuthorizeCaller(ctx, callerName)) return refused;
  auto& log = *ctx.log;

  // Switching on must not start a unit that could not be enabled; switching
  // off disables the unit even when it would not stop.
  const char* first = enabled ? "enable" : "stop";
  const char* second = enabled ? "start" : "disable";
  if (std::string err = systemctl(ctx, first); !err.empty()) {
    log.Error(std::string("systemctl ") + first + " auditd error: ", err);
    if (enabled) return ServiceError(err);
  }
  if (std::string err = systemctl(ctx, second); !err.empty()) {
    log.Error(std::string("systemctl ") + second + " auditd error: ", err);
    log.Error("systemctl enable auditd error: ", err);
    return ServiceError(err);
  }
  return std::nullopt;
}

std::tuple<bool, dbusutil::BusError> SetRule(const AuditContext& ctx, const std::string& callerName,
                                             const std::string& key, bool status) {
  auto& log = *ctx.log;
  log.Info("SetRule key = ", key);
  // Checked before the caller, so this answer needs no right and asks no one.
  if (!IsValidKey(key)) {
    log.Info("Not valid key! ", key);
    return {false, ServiceError("Not valid key!")};
  }
  if (auto refused = AuthorizeCaller(ctx, callerName)) return {false, std::move(refused)};

  std::lock_guard lock(rulesFileMu);
  auto written = ApplyRule(ctx, key, status);
  if (!written) return {false, std::move(written.error())};

  RunResult reload = RunCommand({ctx.paths.augenrules, {"--load"}});
  if (!reload.ok) {
    // Best effort: the caller hears of the reload failure whatever the undo does.
    if (*written == RuleWrite::Changed) (void)ApplyRule(ctx, key, !status);
    return {false, ServiceError(reload.error)};
  }

  // The signal carries the key as the caller wrote it, alias or not; a
  // failure to send it does not undo a change that is already loaded.
  (void)ctx.service->Conn()->EmitSignal(kObjectPath, kInterfaceName, "RuleStatusChanged",
                                        {dbusutil::ToValue(key), dbusutil::ToValue(status)});
  return {true, std::nullopt};
}

}  // namespace dac_audit
