// Exporting audit records into a new file that the caller names.
// Thread use: any thread; exports share no state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "src/dac_audit/audit_context.h"
#include "utils/unique_fd.h"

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

// A destination that passed the check. The export file must be created in
// `dir`, the very directory whose owner and mode were checked, so that
// swapping the path for a link afterwards cannot redirect the creation.
struct ExportDestination {
  utils::UniqueFd dir;
  std::string base;  // the last element of the path
  uint32_t callerUid = 0;
};

// Nothing exists at `logPath`, and the caller could create a file in its
// directory on its own; else the service error to send back.
std::expected<ExportDestination, dbusutil::DBusError> CheckSenderPerm(const AuditContext& ctx,
                                                                      const std::string& callerName,
                                                                      const std::string& logPath);

// `args` with the search arguments of one filter appended: "-k" always
// (with an empty argument for an empty key), other flags only with a value,
// time bounds as their pieces between single spaces.
std::vector<std::string> addArgs(std::vector<std::string> args, std::string_view flag, const std::string& value);

}  // namespace dac_audit
