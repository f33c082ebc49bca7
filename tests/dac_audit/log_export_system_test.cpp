// ExportLog with the real audit stack: the kernel's audit subsystem, auditd
// writing its log into a temporary directory, augenrules and ausearch. The
// daemon switches the access-control group on, the test runs a chmod, and
// the export must find its record. The kernel's audit state is restored
// afterwards; the test does not run when something else is using it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dac_environment.h"
#include "private_tmp_daemon.h"
#include "process_spawn.h"
#include "temp_dir.h"
#include "test_users.h"

namespace zat::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The key is written out here; the test searches for it in the output of auditctl -l and as
// key="..." in the exported records.
constexpr const char* kAccessKey = "varhok_dac_access_control_modify";

// When the program cannot be spawned, status stays empty and output holds the spawn error instead.
struct ToolRun {
  std::optional<ExitStatus> status;
  std::string output;  // standard output and standard error
};

// Runs a program to its end, optionally inside a namespace with mounts.
ToolRun runTool(std::vector<std::string> argv, std::vector<BindMount> mounts = {}) {
  TempDir out("zat-tool");
  SpawnRequest req;
  req.argv = std::move(argv);
  req.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  req.bindMounts = std::move(mounts);
  // Both streams name the same file, which is read back as the one output text.
  req.stdoutFile = out / "out";
  req.stderrFile = out / "out";
  auto pid = spawnProcess(req);
  if (!pid) return {std::nullopt, pid.error()};
  ToolRun r;
  // Waits until within()'s default deadline; a program still running then is stopped, and the
  // status from stopping is kept instead.
  r.status = reapBy(*pid, within());
  if (!r.status) r.status = stopProcess(*pid, std::chrono::seconds(1));
  r.output = readText(out / "out");
  return r;
}

// Only a normal exit with status 0 counts; an empty status from a failed spawn, or any other
// status, does not.
bool succeeded(const ToolRun& r) { return r.status && *r.status == ExitStatus::exited(0); }

// The value of one line of "auditctl -s", e.g. "pid".
std::string statusField(const std::string& status, const std::string& name) {
  // Matches the name plus one space at the start of a line, so "pid" does not match a longer field
  // name; the line "enabled 0" with name "enabled" gives "0". With no matching line the result is
  // empty, which never equals "0".
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

class LogExportSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the kernel's audit rules needs root";
    for (const char* tool : {"/usr/sbin/auditd", "/usr/sbin/auditctl", "/usr/sbin/ausearch", "/usr/sbin/augenrules"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (package auditd)";
    ToolRun status = runTool({"/usr/sbin/auditctl", "-s"});
    if (!succeeded(status)) GTEST_SKIP() << "the kernel has no usable audit support: " << status.output;
    // Runs only when audit is disabled and no audit daemon is registered, the state TearDown
    // returns the kernel to.
    if (statusField(status.output, "enabled") != "0" || statusField(status.output, "pid") != "0")
      GTEST_SKIP() << "the kernel's audit is in use by something else; left alone:\n" << status.output;
    ToolRun rules = runTool({"/usr/sbin/auditctl", "-l"});
    // Any output other than this exact text is taken to mean rules are already loaded.
    if (rules.output != "No rules\n") GTEST_SKIP() << "audit rules are loaded already; left alone:\n" << rules.output;

    auto env = DacEnvironment::create();
    ASSERT_TRUE(env) << env.error();
    env_ = std::move(*env);
    // The helpers use ASSERT, which returns only from the helper; this stops SetUp as well when
    // they fail.
    ASSERT_NO_FATAL_FAILURE(writeAuditConfig());
    ASSERT_NO_FATAL_FAILURE(startAuditd());

    auto& se = env_->securityEnhance();
    se.setStatus("open");
    se.mapUser(kZatAdm.name, "audadm_u");

    PrivateTmpDaemonOptions o;
    o.busAddress = env_->bus().address();
    // The daemon sees the test's configuration as /etc/audit, so the rules it writes land in
    // etc_/rules.d.
    o.mounts.push_back({etc_.path(), "/etc/audit"});
    for (auto& m : env_->users().bindMounts()) o.mounts.push_back(m);
    o.tmpDir = tmp_.path();
    // Directories the daemon must still reach from its private namespace: the bus socket's, the
    // audit log and the export destination.
    o.carried = {env_->bus().socketPath().parent_path(), log_.path(), dest_.path()};
    auto d = startDaemonWithPrivateTmp(std::move(o));
    ASSERT_TRUE(d) << d.error();
    daemon_ = std::move(*d);
  }

  void TearDown() override {
    // The daemon goes first, before the rules it loaded are deleted and auditd is stopped.
    daemon_.reset();
    if (!touchedKernel_) return;
    // Deletes all rules, stops auditd, then disables audit, and checks that the status is back to
    // enabled 0 and pid 0.
    runTool({"/usr/sbin/auditctl", "-D"});
    if (auditd_ > 0) stopProcess(auditd_, std::chrono::seconds(5));
    runTool({"/usr/sbin/auditctl", "-e", "0"});
    ToolRun after = runTool({"/usr/sbin/auditctl", "-s"});
    EXPECT_EQ(statusField(after.output, "enabled"), "0") << after.output;
    EXPECT_EQ(statusField(after.output, "pid"), "0") << after.output;
  }

  // An /etc/audit of the test's own: the log in a temporary directory, no
  // plugins, and the daemon's rules directory empty.
  void writeAuditConfig() {
    // The private /tmp is world-writable and sticky like the real one; the log directory is open
    // only to its owner.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 01777), 0);
    ASSERT_EQ(::chmod(log_.path().c_str(), 0700), 0);
    fs::create_directory(etc_ / "rules.d");
    fs::create_directory(etc_ / "plugins.d");
    ASSERT_TRUE(writeText(etc_ / "auditd.conf",
                          "local_events = yes\n"
                          "write_logs = yes\n"
                          "log_file = " + logFile().string() + "\n"
                          "log_group = root\n"
                          "log_format = ENRICHED\n"
                          "flush = SYNC\n"
                          "max_log_file = 1024\n"
                          "num_logs = 2\n"
                          "max_log_file_action = IGNORE\n"
                          "space_left = 2\n"
                          "space_left_action = IGNORE\n"
                          "admin_space_left = 1\n"
                          "admin_space_left_action = IGNORE\n"
                          "disk_full_action = IGNORE\n"
                          "disk_error_action = IGNORE\n"
                          "plugin_dir = " + (etc_ / "plugins.d").string() + "\n"
                          "name_format = NONE\n",
                          0640));
  }

  void startAuditd() {
    SpawnRequest req;
    req.argv = {"/usr/sbin/auditd", "-n"};
    req.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // Its pid file goes to a /run of its own.
    req.bindMounts = {{etc_.path(), "/etc/audit"}, {run_.path(), "/run"}};
    req.stdoutFile = run_ / "auditd.out";
    req.stderrFile = run_ / "auditd.out";
    // Set before spawning, so TearDown restores the kernel even if auditd fails to start or never
    // registers.
    touchedKernel_ = true;
    auto pid = spawnProcess(req);
    ASSERT_TRUE(pid) << pid.error();
    auditd_ = *pid;
    // auditd counts as running once auditctl -s reports its pid as the audit daemon and its log
    // file exists.
    bool registered = pollUntil(within(), [&] {
      return statusField(runTool({"/usr/sbin/auditctl", "-s"}).output, "pid") == std::to_string(auditd_) &&
             fs::exists(logFile());
    });
    ASSERT_TRUE(registered) << "auditd did not start: " << readText(run_ / "auditd.out");
  }

  fs::path logFile() const { return log_ / "audit.log"; }

  CallResult exportLog(const fs::path& path, const std::string& word) {
    // The key goes in the second argument and the search word in the fourth; the other filters are
    // empty.
    return env_->callDac(kZatAdm.who(), "ExportLog", "sssssss", {path.string(), kAccessKey, "", word, "", "", ""});
  }

  std::unique_ptr<DacEnvironment> env_;
  TempDir etc_{"zat-etc-audit"};
  TempDir log_{"zat-audit-log"};
  TempDir run_{"zat-auditd-run"};
  TempDir tmp_{"zat-export-tmp"};
  TempDir dest_{"zat-export-dest"};
  pid_t auditd_ = -1;
  bool touchedKernel_ = false;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(LogExportSystemTest, AChmodRecordedUnderTheAccessControlKeyIsExportedIntoAFileTheCallerOwns) {
  auto set = env_->callDac(kZatAdm.who(), "SetRule", "sb", {kAccessKey, true});
  ASSERT_TRUE(set.ok) << set.errorName << ": " << set.errorMessage << "\n" << daemon_->describe();
  ToolRun loaded = runTool({"/usr/sbin/auditctl", "-l"});
  // The rule must now be loaded in the kernel, not only written to the rules file.
  ASSERT_NE(loaded.output.find(kAccessKey), std::string::npos) << loaded.output;

  // The pid makes the name unique, so its appearance in the log can only come from this chmod.
  const std::string name = "chmod-target-" + std::to_string(::getpid());
  fs::path target = dest_ / name;
  ASSERT_TRUE(writeText(target, "x"));
  ToolRun chmod = runTool({"/usr/bin/chmod", "0600", target.string()});
  ASSERT_TRUE(succeeded(chmod)) << chmod.output;
  // The export is attempted only after auditd has written the record, otherwise a missing line
  // could just mean it was not flushed yet.
  ASSERT_TRUE(pollUntil(within(), [&] { return readText(logFile()).find(name) != std::string::npos; }))
      << "auditd never wrote the chmod record";

  fs::path out = dest_ / "out";
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
  // The destination directory belongs to the caller with mode 0700, so the export has to write
  // there as that user.
  ASSERT_EQ(::chown(out.c_str(), kZatAdm.uid, kZatAdm.gid), 0);

  struct Export {
    const char* word;
    const char* file;
  } exports[] = {{"", "all.log"}, {name.c_str(), "word.log"}};
  for (const auto& e : exports) {
    SCOPED_TRACE(std::string("word: ") + e.word);
    auto r = exportLog(out / e.file, e.word);
    ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage << "\n" << daemon_->describe();
    struct stat st{};
    ASSERT_EQ(::lstat((out / e.file).c_str(), &st), 0);
    // The exported file must belong to the caller, with mode 0600.
    EXPECT_EQ(st.st_uid, kZatAdm.uid);
    EXPECT_EQ(st.st_gid, kZatAdm.gid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = readText(out / e.file);
    EXPECT_NE(text.find("type=PATH"), std::string::npos) << text;
    EXPECT_NE(text.find(name), std::string::npos) << text;
    // Without a word the full record is expected, with its command and key; with a word, every
    // exported line must contain it.
    if (*e.word == '\0') {
      EXPECT_NE(text.find("comm=\"chmod\""), std::string::npos) << text;
      EXPECT_NE(text.find(std::string("key=\"") + kAccessKey + "\""), std::string::npos) << text;
    } else {
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line)) EXPECT_NE(line.find(name), std::string::npos) << line;
    }
  }
  // The daemon must leave no intermediate file behind in its private /tmp.
  EXPECT_TRUE(namesWithPrefix(tmp_.path(), ".zat_dac_audt").empty());
}

}  // namespace
}  // namespace zat::test
