#include "src/dac_audit/authorize.h"

#include <pwd.h>

#include <atomic>
#include <expected>
#include <string>
#include <vector>

#include "src/dac_audit/sys_error.h"

namespace dac_audit {

namespace {

constexpr const char* kSEBusName = "com.varhok.daemon.SecurityEnhance";
constexpr const char* kSEPath = "/com/varhok/daemon/SecurityEnhance";
constexpr const char* kSEInterface = "com.varhok.daemon.SecurityEnhance";
constexpr const char* kSEAuditAdmin = "audadm_u";
constexpr const char* kSECallFailed = "Failed to call Foo function (is the server example running?):";

// The last known security-enhancement status. Each check reads it once and
// acts on that value; no lock is held across the outgoing calls.
std::atomic<bool> seStatusOpen{false};

std::string signatureOf(const std::vector<dbusutil::Value>& values) {
  std::string sig;
  for (const auto& v : values) sig += v.signature();
  return sig;
}

// Calls a method of the security-enhancement service whose reply must be
// exactly `count` strings.
std::expected<std::vector<std::string>, std::string> callSE(const AuditContext& ctx, const char* member,
                                                            std::vector<dbusutil::Value> args, size_t count) {
  auto reply = ctx.service->Conn()->CallMethod(kSEBusName, kSEPath, kSEInterface, member, std::move(args));
  if (!reply) return std::unexpected(reply.error().Text());
  std::vector<std::string> texts(reply->size());
  bool shaped = reply->size() == count;
  for (size_t i = 0; shaped && i < count; ++i) shaped = dbusutil::FromValue((*reply)[i], texts[i]);
  if (!shaped)
    return std::unexpected("unexpected reply signature \"" + signatureOf(*reply) + "\" from " + member +
                           ", want \"" + std::string(count, 's') + "\"");
  return texts;
}

// The login name of a user id, or why there is none.
std::expected<std::string, std::string> loginName(uint32_t uid) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int err = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == EINTR) continue;
    if (found) return std::string(found->pw_name);
    if (err == 0 || err == ENOENT || err == ESRCH) return std::unexpected("user: unknown userid " + std::to_string(uid));
    return std::unexpected("user: lookup userid " + std::to_string(uid) + ": " + SystemErrorText(err));
  }
}

}  // namespace

dbusutil::BusError AuthorizeCaller(const AuditContext& ctx, const std::string& callerName) {
  auto& log = *ctx.log;

  std::string statusText;
  if (auto status = callSE(ctx, "Status", {}, 1); status) {
    statusText = (*status)[0];
    seStatusOpen.store(statusText == "open");
  } else {
    log.Info(kSECallFailed, status.error());
  }
  const bool modeOn = seStatusOpen.load();
  log.Info("SEStatus = ", statusText, ",", modeOn);

  auto uid = ctx.service->GetConnUID(callerName);
  if (!uid) {
    log.Error(uid.error().Text(), " :", callerName);
    return ServiceError(uid.error().Text());
  }
  log.Info("ConnUID = ", *uid);

  // Without a login name there is nothing to ask the service for or to name
  // in a refusal, so the call is refused with the lookup's own text.
  auto login = loginName(*uid);
  if (!login) {
    log.Error(login.error());
    return ServiceError(login.error());
  }
  log.Info("user.Name = ", *login);

  if (modeOn) {
    auto seUser = callSE(ctx, "GetSEUserByName", {dbusutil::ToValue(*login)}, 2);
    if (!seUser) {
      log.Error(kSECallFailed, seUser.error());
      return ServiceError("GetSEUserByName failed!");
    }
    const std::string& seuser = (*seUser)[0];
    log.Info("seuser = ", seuser, ", level = ", (*seUser)[1]);
    if (seuser == kSEAuditAdmin) return std::nullopt;
    log.Error("user have no permission :", *login, ", ", seuser);
    return ServiceError("user have no permission :" + *login + ", " + seuser);
  }

  if (*uid == 0) return std::nullopt;
  log.Error("<nil>", " user have no permission :", *login);
  return ServiceError("user have no permission " + *login);
}

}  // namespace dac_audit
