#include "src/dac_audit/log_export.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "src/dac_audit/authorize.h"
#include "src/dac_audit/bus_text.h"
#include "src/dac_audit/command_runner.h"
#include "src/dac_audit/rule_keys.h"
#include "src/dac_audit/sys_error.h"

namespace dac_audit {

namespace {

using dbusutil::BusError;
using dbusutil::DBusError;

constexpr const char* kIntermediatePrefix = ".zat_dac_audt";

DBusError failure(std::string message) { return *ServiceError(std::move(message)); }

// Diagnostic lines on standard output; one write each, so that concurrent
// exports do not interleave within a line.
void printLine(std::string text) {
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The nine permission bits in the form of a listing, e.g. "-rwxr-xr-x".
std::string permissionText(mode_t mode) {
  std::string text = "-";
  const char letters[] = {'r', 'w', 'x'};
  for (int bit = 8; bit >= 0; --bit) text += (mode & (1u << bit)) ? letters[(8 - bit) % 3] : '-';
  return text;
}

// The pieces of a time bound between single spaces; consecutive spaces give
// empty pieces.
std::vector<std::string> splitSpaces(const std::string& value) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t sp = value.find(' ', start);
    pieces.push_back(value.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) return pieces;
    start = sp + 1;
  }
}

// Retries the reentrant database lookups with a growing buffer.
template <class Entry, class Lookup>
std::expected<std::optional<Entry>, int> lookupEntry(Lookup lookup) {
  std::vector<char> buf(1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    int err = lookup(&entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == EINTR) continue;
    if (found) return std::optional<Entry>(*found);
    if (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) return std::nullopt;
    return std::unexpected(err);
  }
}

// Whether a group with this id exists, or the lookup's error text.
std::expected<void, std::string> lookupGroupId(uint32_t id) {
  auto found = lookupEntry<group>([id](group* g, char* buf, size_t len, group** out) {
    return ::getgrgid_r(static_cast<gid_t>(id), g, buf, len, out);
  });
  if (!found) return std::unexpected("group: lookup groupid " + std::to_string(id) + ": " + SystemErrorText(found.error()));
  if (!*found) return std::unexpected("group: unknown groupid " + std::to_string(id));
  return {};
}

// The primary group of a user id, from the user database.
std::expected<gid_t, std::string> primaryGroup(uint32_t uid) {
  auto found = lookupEntry<passwd>([uid](passwd* p, char* buf, size_t len, passwd** out) {
    return ::getpwuid_r(static_cast<uid_t>(uid), p, buf, len, out);
  });
  if (!found) return std::unexpected("user: lookup userid " + std::to_string(uid) + ": " + SystemErrorText(found.error()));
  if (!*found) return std::unexpected("user: unknown userid " + std::to_string(uid));
  return (*found)->pw_gid;
}

// The export file while it is being made: removed again unless kept. Only
// the file this call created is removed, never whatever has taken its name.
class ExportFile {
 public:
  ExportFile(int dirFd, std::string base, utils::UniqueFd fd) : dirFd_(dirFd), base_(std::move(base)), fd_(std::move(fd)) {}
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  ~ExportFile() {
    if (kept_) return;
    struct stat mine{}, there{};
    if (::fstat(fd_.get(), &mine) == 0 && ::fstatat(dirFd_, base_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
      ::unlinkat(dirFd_, base_.c_str(), 0);
  }
  int fd() const { return fd_.get(); }
  void keep() { kept_ = true; }

 private:
  int dirFd_;
  std::string base_;
  utils::UniqueFd fd_;
  bool kept_ = false;
};

// The private file between the search and grep; it never outlives the call.
class IntermediateFile {
 public:
  static std::expected<IntermediateFile, std::string> create(const std::string& dir) {
    std::string name = dir + "/" + kIntermediatePrefix + "XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600, exclusive
    if (fd < 0) return std::unexpected(FileErrorText("open", dir + "/" + kIntermediatePrefix + "*", errno));
    return IntermediateFile(std::move(name), utils::UniqueFd(fd));
  }
  IntermediateFile(IntermediateFile&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}
  IntermediateFile& operator=(IntermediateFile&&) = delete;
  ~IntermediateFile() { remove(); }
  void remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    fd_.reset();
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  IntermediateFile(std::string path, utils::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  utils::UniqueFd fd_;
};

// Pieces beginning with a dash would be read by the search tool as options.
std::optional<std::string> checkTimeBound(const char* name, const std::string& value) {
  for (const auto& piece : splitSpaces(value))
    if (!piece.empty() && piece[0] == '-')
      return std::string("invalid argument: ") + name + " piece \"" + piece + "\" begins with a dash";
  return std::nullopt;
}

std::tuple<bool, BusError> fail(std::string message) { return {false, ServiceError(std::move(message))}; }

}  // namespace

std::vector<std::string> addArgs(std::vector<std::string> args, std::string_view flag, const std::string& value) {
  if (value.empty()) {
    if (flag == "-k") {
      args.emplace_back(flag);
      args.emplace_back();
    }
    return args;
  }
  args.emplace_back(flag);
  if (flag == "-ts" || flag == "-te") {
    for (auto& piece : splitSpaces(value)) args.push_back(std::move(piece));
  } else {
    args.push_back(value);
  }
  return args;
}

std::expected<ExportDestination, DBusError> CheckSenderPerm(const AuditContext& ctx, const std::string& callerName,
                                                            const std::string& logPath) {
  auto& log = *ctx.log;
  struct stat st{};
  // Links are followed, as for any status read: a dangling link passes here
  // and is refused by the exclusive creation.
  if (::stat(logPath.c_str(), &st) == 0 || errno != ENOENT) {
    log.Error(logPath, " File already exists.");
    return std::unexpected(failure(logPath + " File already exists."));
  }

  const size_t slash = logPath.rfind('/');
  const std::string dirPart = slash == std::string::npos ? "" : logPath.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? logPath : logPath.substr(slash + 1);
  printLine(dirPart);

  // Opened once: its status is read from the descriptor, and the file is
  // later created relative to it.
  utils::UniqueFd dir(::open(dirPart.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat dirSt{};
  if (!dir || ::fstat(dir.get(), &dirSt) != 0) {
    log.Error(logPath, " Get Dir status failed!");
    return std::unexpected(failure(logPath + " Get Dir status failed!"));
  }

  auto uid = ctx.service->GetConnUID(callerName);
  if (!uid) {
    log.Error(logPath, " Get GetConnUID failed!");
    return std::unexpected(failure(uid.error().Text()));
  }
  ExportDestination dest{std::move(dir), std::move(base), *uid};
  if (*uid == dirSt.st_uid || *uid == 0) return dest;

  const mode_t perm = dirSt.st_mode & 0777;
  printLine(permissionText(perm));
  if (auto group = lookupGroupId(*uid); !group) {
    log.Error(*uid, " user.LookupGroupId failed!");
    return std::unexpected(failure(group.error()));
  }
  const bool groupRule = dirSt.st_gid == *uid && (perm & 072) == 072;
  const bool othersRule = (perm & 006) == 006;
  if (groupRule || othersRule) return dest;
  log.Error(*uid, " No permission: ", logPath);
  return std::unexpected(failure("No permission."));
}

std::tuple<bool, BusError> ExportLog(const AuditContext& ctx, const std::string& callerName, const ExportRequest& req) {
  auto& log = *ctx.log;
  // The daemon reads every user's audit trail and probes paths as root:
  // only an audit administrator may have it export.
  if (auto refused = AuthorizeCaller(ctx, callerName)) return {false, std::move(refused)};

  auto dest = CheckSenderPerm(ctx, callerName, req.logPath);
  if (!dest) return {false, std::move(dest.error())};

  log.Info("ExportLog logPath = ", req.logPath, ", key = ", req.key);
  if (!req.key.empty() && !IsValidKey(req.key)) {
    log.Info("Not valid key! ", req.key);
    return fail("Not valid key!");
  }
  for (auto [name, value] : {std::pair{"startdatetime", &req.startdatetime}, std::pair{"enddatetime", &req.enddatetime}}) {
    if (auto refusal = checkTimeBound(name, *value)) {
      log.Error(*refusal);
      return fail(std::move(*refusal));
    }
  }

  // The caller owns its export, in its own primary group.
  auto gid = primaryGroup(dest->callerUid);
  if (!gid) {
    log.Error("ExportLog failed: ", gid.error());
    return fail(std::move(gid.error()));
  }

  utils::UniqueFd created(
      ::openat(dest->dir.get(), dest->base.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600));
  if (!created) {
    std::string error = FileErrorText("open", req.logPath, errno);
    log.Error("ExportLog failed: ", error);
    return fail(std::move(error));
  }
  ExportFile exportFile(dest->dir.get(), dest->base, std::move(created));
  if (::fchown(exportFile.fd(), static_cast<uid_t>(dest->callerUid), *gid) != 0) {
    std::string error = FileErrorText("chown", req.logPath, errno);
    log.Error("ExportLog failed: ", error);
    return fail(std::move(error));
  }

  std::vector<std::string> args;
  args = addArgs(std::move(args), "-k", req.key);
  args = addArgs(std::move(args), "-ui", req.uid);
  args = addArgs(std::move(args), "-ts", req.startdatetime);
  args = addArgs(std::move(args), "-te", req.enddatetime);
  args = addArgs(std::move(args), "-x", req.exe);

  std::optional<IntermediateFile> intermediate;
  if (!req.word.empty()) {
    auto made = IntermediateFile::create(ctx.paths.tmpDir);
    if (!made) {
      log.Error("ExportLog failed: ", made.error());
      return fail(std::move(made.error()));
    }
    intermediate.emplace(std::move(*made));
  }

  // The records go from the search tool straight into a file, never through
  // the daemon's memory.
  RunResult search = RunCommand({ctx.paths.ausearch, std::move(args),
                                 intermediate ? intermediate->fd() : exportFile.fd(), true});
  if (!search.ok) {
    log.Error("ExportLog failed: ", search.error);
    return fail(ToBusText(std::move(search.capturedStderr)));
  }

  if (intermediate) {
    printLine("word =  " + req.word);
    RunResult grep = RunCommand({ctx.paths.grep, {"-e", req.word, intermediate->path()}, exportFile.fd(), false});
    intermediate->remove();
    if (!grep.ok) {
      log.Error("ExportLog failed: ", grep.error);
      return fail(std::move(grep.error));
    }
  }
  exportFile.keep();
  return {true, std::nullopt};
}

}  // namespace dac_audit
