#include "src/dac_audit/rules_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/dac_audit/rule_keys.h"
#include "src/dac_audit/sys_error.h"
#include "utils/unique_fd.h"

namespace dac_audit {

namespace {

// What marks the file as configured; found anywhere, as a plain substring.
constexpr std::string_view kEnableText = kEnableLine.substr(0, 4);

std::unexpected<dbusutil::DBusError> fail(std::string message) {
  return std::unexpected(*ServiceError(std::move(message)));
}

std::expected<std::string, std::string> readWholeFile(const std::string& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(FileErrorText("open", path, errno));
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
      // A regular file reads short only at its end. GetRule answers on the
      // bus thread, and the read that would only return 0 costs it one more
      // system call.
      if (static_cast<size_t>(n) < sizeof buf) return content;
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::unexpected(FileErrorText("read", path, errno));
    }
  }
}

// 0 when all of `data` was written, else the error number.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Writes `data` and forces it to disk; 0 or the error number.
int writeDurably(int fd, std::string_view data) {
  if (int err = writeAll(fd, data)) return err;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Makes a creation or rename in the file's directory durable. A failure here
// cannot undo what was done, so it is only logged.
void syncDirectoryOf(const AuditContext& ctx, const std::string& file) {
  auto slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  utils::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) ctx.log->Warning(FileErrorText("sync", dir, errno));
}

// Every occurrence of `block`, left to right without overlap, replaced by nothing.
std::string withoutBlock(const std::string& content, std::string_view block) {
  std::string out;
  out.reserve(content.size());
  size_t pos = 0;
  for (size_t found; (found = content.find(block, pos)) != std::string::npos; pos = found + block.size())
    out.append(content, pos, found - pos);
  out.append(content, pos);
  return out;
}

std::expected<RuleWrite, dbusutil::DBusError> addGroup(const AuditContext& ctx, RuleGroup group,
                                                      bool withEnableLine) {
  const std::string& path = ctx.paths.rulesFile;
  utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!fd) return fail(FileErrorText("open", path, errno));
  std::string text;
  if (withEnableLine) text = kEnableLine;
  text += BlockOf(group);
  // One write for both, so that only a full disk can leave a part behind.
  if (int err = writeDurably(fd.get(), text)) return fail(FileErrorText("write", path, err));
  fd.reset();
  syncDirectoryOf(ctx, path);  // the file may have been created just now
  return RuleWrite::Changed;
}

// The new content is complete and on disk in the companion before it
// replaces the rules file in one step, so the file is never half written.
std::expected<RuleWrite, dbusutil::DBusError> removeGroup(const AuditContext& ctx, RuleGroup group) {
  const std::string& path = ctx.paths.rulesFile;
  const std::string& companion = ctx.paths.companionFile;
  auto content = readWholeFile(path);
  if (!content) return fail(content.error());
  utils::UniqueFd out(::open(companion.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (!out) return fail(FileErrorText("open", companion, errno));
  if (int err = writeDurably(out.get(), withoutBlock(*content, BlockOf(group)))) {
    out.reset();
    ::unlink(companion.c_str());
    return fail(FileErrorText("write", companion, err));
  }
  out.reset();  // a failed close cannot lose data that fsync has already written
  if (::rename(companion.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(companion.c_str());
    return fail("rename " + companion + " " + path + ": " + SystemErrorText(err));
  }
  syncDirectoryOf(ctx, path);
  return RuleWrite::Changed;
}

}  // namespace

int IsConfigfileRuleSet(const AuditContext& ctx, std::string_view key) {
  auto content = readWholeFile(ctx.paths.rulesFile);
  if (!content) {
    ctx.log->Error("ReadFile ", ctx.paths.rulesFile, " failed!");
    ctx.log->Error(content.error());
    return -2;
  }
  if (content->find(kEnableText) == std::string::npos) {
    ctx.log->Warning(kEnableText, " not set.");
    return -2;
  }
  auto group = GroupOfKey(key);
  if (!group) return 0;
  return content->find(BlockOf(*group)) != std::string::npos ? 1 : 0;
}

std::expected<RuleWrite, dbusutil::DBusError> ApplyRule(const AuditContext& ctx, std::string_view key,
                                                        bool status) {
  // Callers check the key first; refusing here keeps a stray "-e 1" out of
  // the file should one forget.
  auto group = GroupOfKey(key);
  if (!group) return fail("Not valid key!");
  int n = IsConfigfileRuleSet(ctx, key);
  if (status == (n == 1)) {
    ctx.log->Info("status same ", n, ", ", "<nil>");
    return RuleWrite::Unchanged;
  }
  ctx.log->Info("SetRule key = ", key, ", status = ", status);
  return status ? addGroup(ctx, *group, n == -2) : removeGroup(ctx, *group);
}

std::tuple<bool, dbusutil::BusError> WriteRule(const AuditContext& ctx, std::string_view key, bool status) {
  auto r = ApplyRule(ctx, key, status);
  if (!r) return {false, std::move(r.error())};
  return {true, std::nullopt};
}

std::tuple<bool, dbusutil::BusError> GetRule(const AuditContext& ctx, std::string_view key) {
  if (!IsValidKey(key)) return {false, ServiceError("Not valid key!")};
  int n = IsConfigfileRuleSet(ctx, key);
  ctx.log->Info("GetRule res =  ", n);
  return {n == 1, std::nullopt};
}

}  // namespace dac_audit
