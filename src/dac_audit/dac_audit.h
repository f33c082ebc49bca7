// The audit object exported at "/org/varhok/Audit1/DAC". It keeps no state of
// its own; each method delegates to the module that does the work.
// Thread use: methods run concurrently on the bus dispatch threads.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "dbusutil/implementer.h"
#include "src/dac_audit/audit_context.h"

namespace dac_audit {

class DACAudit : public dbusutil::Exported<DACAudit> {
 public:
  explicit DACAudit(AuditContext ctx) : ctx_(std::move(ctx)) {}

  std::string GetInterfaceName() const override { return kInterfaceName; }
  static dbusutil::TypeDescription DescribeType();

  dbusutil::BusError Enable(dbusutil::CallerName caller, bool enabled);
  std::tuple<bool, dbusutil::BusError> GetRule(dbusutil::CallerName caller, std::string key);
  std::tuple<bool, dbusutil::BusError> SetRule(dbusutil::CallerName caller, std::string key, bool status);
  std::tuple<bool, dbusutil::BusError> ExportLog(dbusutil::CallerName caller, std::string logPath, std::string key,
                                                 std::string uid, std::string word, std::string startdatetime,
                                                 std::string enddatetime, std::string exe);
  std::tuple<std::vector<std::string>, dbusutil::BusError> GetFilterKeys(dbusutil::CallerName caller);

  const AuditContext& context() const { return ctx_; }

 private:
  AuditContext ctx_;
};

}  // namespace dac_audit
