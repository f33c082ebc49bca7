/*
 * Hands a fatal failure to the crash reporter. The restart description is encoded and written to a
 * new owner-only file under $TMPDIR or /tmp with a random name suffix. The reporter is then
 * spawned on that path with descriptors above standard error closed and signals reset, and left
 * running without being waited for. Failures are logged at Error level, not returned.
 */
#include "log/crash_reporter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <system_error>

#include "log/errno_text.h"
#include "log/logger.h"
#include "utils/file.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace logging {
namespace {

struct ConfigFile {
  utils::UniqueFd fd;
  std::string path;
};

std::uint32_t randomSuffix() {
  std::uint32_t value = 0;
  // When getrandom fails or returns fewer than four bytes, a value mixed from the time and pid
  // stands in.
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    // Without entropy the time and pid still make collisions unlikely; O_EXCL settles them.
    value = static_cast<std::uint32_t>(::time(nullptr)) * 2654435761U + static_cast<std::uint32_t>(::getpid());
  }
  return value;
}

std::string temporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset TMPDIR and an empty one both mean /tmp.
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// A new file only the owner may read, never one that existed before.
std::expected<ConfigFile, std::string> createConfigFile() {
  const std::string directory = temporaryDirectory();
  std::string pattern = directory + "/" + kCrashReporterConfigPrefix;
  // Only EEXIST moves on to another name; any other open error ends the search at once. After
  // 10000 collisions the error is reported as EEXIST against the pattern, e.g. "create
  // /tmp/varhok_crash_reporter_config_*: File exists".
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = utils::CleanPath(pattern + std::to_string(randomSuffix()));
    // O_EXCL makes the open fail rather than open a file or symlink already at that name;
    // O_CLOEXEC keeps the descriptor out of the reporter.
    utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(ErrnoText("create", pattern + "*", errno));
    }
    // The umask may only have narrowed the bits; make them exactly 0600.
    (void)::fchmod(fd.get(), 0600);
    return ConfigFile{std::move(fd), std::move(path)};
  }
  return std::unexpected(ErrnoText("create", pattern + "*", EEXIST));
}

std::expected<void, std::string> writeAll(const ConfigFile& file, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(file.fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoText("write", file.path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Destroys the actions only when init succeeded; SpawnAttributes below does the same for its
// attributes.
class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// Starts the reporter with standard input, output and error only, a clean
// signal state, and the process's environment; it is not waited for.
std::expected<void, std::string> startDetached(const std::vector<std::string>& args) {
  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return std::unexpected(std::string("spawn set-up failed"));
  // Descriptors 3 and up are closed in the child only. The spawn functions return an error number
  // instead of setting errno, so rc is what goes to ErrnoText.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1); rc != 0) {
    return std::unexpected(ErrnoText("close descriptors for", args.front(), rc));
  }
  // An empty mask unblocks every signal in the child, and resetting all signals to default undoes
  // any the parent ignores; the flags set below are what enable both.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  (void)::posix_spawnattr_setsigmask(attributes.get(), &none);
  (void)::posix_spawnattr_setsigdefault(attributes.get(), &all);
  (void)::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));  // NOLINT: exec does not write them
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The path is used as given, with no PATH search, and the child's pid is not kept.
  if (int rc = ::posix_spawn(&pid, args.front().c_str(), actions.get(), attributes.get(), argv.data(), environ);
      rc != 0) {
    return std::unexpected(ErrnoText("fork/exec", args.front(), rc));
  }
  return {};
}

}  // namespace

void HandOffToCrashReporter(Logger& logger, RestartConfig& config) {
  // Without the reporter installed, nothing is created or logged.
  if (!utils::IsFileExist(kCrashReporterPath)) return;
  config.LogDetail = "not ready";

  std::string content;
  // An encoding failure is logged and leaves content empty; the file is still created and the
  // reporter still started.
  if (auto encoded = EncodeRestartConfig(config)) {
    content = std::move(*encoded);
  } else {
    logger.Error(encoded.error());
  }

  auto file = createConfigFile();
  if (!file) {
    logger.Error(file.error());
    return;
  }
  // A write failure is logged, and the launch goes ahead anyway.
  if (auto written = writeAll(*file, content); !written) logger.Error(written.error());

  const std::vector<std::string> args = {kCrashReporterPath, "--remove-config", "--config", file->path};
  logger.Infof("launch varhok-crash-reporter: %s %v", kCrashReporterPath, args);
  if (auto started = startDetached(args); !started) {
    logger.Error("launch varhok-crash-reporter failed:", started.error());
  }
  // The file stays: the reporter removes it once read (--remove-config).
}

}  // namespace logging
