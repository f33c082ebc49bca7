// SetRule with the real audit stack: the real augenrules and auditctl load
// the daemon's rules into the kernel. The daemon runs in a mount namespace
// where only a temporary copy of /etc/audit (with an empty rules directory
// of its own) covers the real one, so the real tree is never changed. The
// kernel's audit state is restored afterwards; the test does not run when
// something else is using it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "caller.h"
#include "daemon_process.h"
#include "process_spawn.h"
#include "src/dac_audit/rule_keys.h"
#include "temp_dir.h"
#include "test_bus.h"

namespace zat::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kE = "-e 1\n";
const std::string kAC(dac_audit::kAccessControlBlock);
const std::string kNF(dac_audit::kNewFileBlock);
const std::string kACKey(dac_audit::kAccessControlKey);
const std::string kNFKey(dac_audit::kNewFileKey);
constexpr const char* kAuditctl = "/usr/sbin/auditctl";

struct ToolRun {
  bool ok = false;
  std::string output;  // standard output and standard error
};

// Runs a program to its end.
ToolRun runTool(std::vector<std::string> argv) {
  TempDir out("zat-tool");
  SpawnRequest req;
  req.argv = std::move(argv);
  req.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  req.stdoutFile = out / "out";
  req.stderrFile = out / "out";
  auto pid = spawnProcess(req);
  if (!pid) return {false, pid.error()};
  auto status = reapBy(*pid, within());
  if (!status) status = stopProcess(*pid, std::chrono::seconds(1));
  return {*status == ExitStatus::exited(0), readText(out / "out")};
}

// The value of one line of "auditctl -s", e.g. "enabled".
std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

size_t linesWith(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

std::string describe(const CallResult& r) {
  return r.ok ? "ok " + r.reply.dump() : r.errorName + ": " + r.errorMessage;
}

class RuleSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loading kernel audit rules needs root";
    for (const char* tool : {kAuditctl, "/usr/sbin/augenrules"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (package auditd)";
    ToolRun status = runTool({kAuditctl, "-s"});
    if (!status.ok) GTEST_SKIP() << "the kernel has no usable audit support: " << status.output;
    if (statusField(status.output, "enabled") != "0" || statusField(status.output, "pid") != "0")
      GTEST_SKIP() << "the kernel's audit is in use by something else; left alone:\n" << status.output;
    ToolRun rules = runTool({kAuditctl, "-l"});
    if (rules.output != "No rules\n") GTEST_SKIP() << "audit rules are loaded already; left alone:\n" << rules.output;
    before_ = status.output;

    // A copy of the real /etc/audit, since augenrules writes audit.rules
    // beside the rules directory; the rules directory starts with what the
    // system has there, so the load behaves as it would on this machine.
    std::error_code ec;
    fs::copy("/etc/audit", etc_.path(), fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << "copying /etc/audit: " << ec.message();
    fs::remove(etc_ / "rules.d" / "varhok_dac.rules");

    auto bus = TestBus::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    DaemonOptions o;
    o.args = {"-logLevel", "6"};
    o.busAddress = bus_->address();
    o.bindMounts = {{etc_.path(), "/etc/audit"}};
    auto d = DaemonProcess::start(std::move(o));
    ASSERT_TRUE(d) << d.error();
    daemon_ = std::move(*d);
    auto named = daemon_->waitForName(kDacBusName, within());
    ASSERT_TRUE(named) << named.error();
    touchedKernel_ = true;
  }

  void TearDown() override {
    daemon_.reset();
    if (!touchedKernel_) return;
    runTool({kAuditctl, "-D"});
    runTool({kAuditctl, "-e", "0"});
    // The system's rules set these too; put back what the kernel had.
    runTool({kAuditctl, "-b", statusField(before_, "backlog_limit")});
    runTool({kAuditctl, "-f", statusField(before_, "failure")});
    runTool({kAuditctl, "--backlog_wait_time", statusField(before_, "backlog_wait_time")});
    ToolRun after = runTool({kAuditctl, "-s"});
    EXPECT_EQ(statusField(after.output, "enabled"), "0") << after.output;
    EXPECT_EQ(runTool({kAuditctl, "-l"}).output, "No rules\n");
  }

  CallResult setRule(const std::string& key, bool status) {
    return call(Who::root(), bus_->address(), dacCall("SetRule", "sb", {key, status}));
  }
  std::optional<std::string> rules() const {
    fs::path f = etc_ / "rules.d" / "varhok_dac.rules";
    if (!fs::exists(f)) return std::nullopt;
    return readText(f);
  }

  TempDir etc_{"zat-etc-audit"};
  std::unique_ptr<TestBus> bus_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string before_;
  bool touchedKernel_ = false;
};

TEST_F(RuleSystemTest, SwitchingGroupsLoadsTheirRulesIntoTheKernelOrRollsBackWhatAuditctlRefuses) {
  auto on = setRule(kACKey, true);
  ASSERT_TRUE(on.ok) << describe(on) << "\n" << daemon_->stdoutText();
  EXPECT_EQ(rules(), kE + kAC);
  ToolRun listed = runTool({kAuditctl, "-l"});
  EXPECT_EQ(linesWith(listed.output, "key=" + kACKey), 4u) << listed.output;
  EXPECT_EQ(linesWith(listed.output, "exe=/usr/bin/setfacl"), 1u) << listed.output;
  EXPECT_EQ(linesWith(listed.output, "exe=/usr/bin/chacl"), 1u) << listed.output;
  EXPECT_EQ(statusField(runTool({kAuditctl, "-s"}).output, "enabled"), "1");

  // Whether this platform's auditctl knows the new-file rules' "nametype"
  // field decides what switching that group on must do.
  ToolRun probe = runTool({kAuditctl, "-a", "always,exit", "-F", "arch=b64", "-S", "creat", "-F", "nametype=4",
                           "-k", "zat_nametype_probe"});
  runTool({kAuditctl, "-D", "-k", "zat_nametype_probe"});
  RecordProperty("auditctl_nametype", probe.ok ? "accepted" : "refused: " + probe.output);
  auto newFile = setRule(kNFKey, true);
  if (probe.ok) {
    EXPECT_TRUE(newFile.ok) << describe(newFile);
    EXPECT_EQ(rules(), kE + kAC + kNF);
    listed = runTool({kAuditctl, "-l"});
    EXPECT_EQ(linesWith(listed.output, "key=" + kNFKey), 6u) << listed.output;
  } else {
    EXPECT_FALSE(newFile.ok);
    EXPECT_EQ(newFile.errorName, "org.varhok.Audit1.DAC");
    EXPECT_EQ(newFile.errorMessage.rfind("exit status ", 0), 0u) << describe(newFile);
    EXPECT_EQ(rules(), kE + kAC) << "the refused block is taken out again";
  }

  auto off = setRule(kACKey, false);
  ASSERT_TRUE(off.ok) << describe(off);
  listed = runTool({kAuditctl, "-l"});
  EXPECT_EQ(linesWith(listed.output, "key=" + kACKey), 0u) << listed.output;
}

}  // namespace
}  // namespace zat::test
