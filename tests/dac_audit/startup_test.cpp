// The real daemon binary: command line, start-up failures, lost bus, and the
// one method that needs nothing but the bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "caller.h"
#include "daemon_process.h"
#include "dac_environment.h"
#include "test_bus.h"
#include "test_users.h"

namespace zat::test {
namespace {

// The exact help text the daemon prints to standard error, on its own or after a parse error line.
const std::string kOptionList =
    "  -h\tthis help\n"
    "  -logLevel int\n"
    "    \t-logLevel LOG_LEVEL\n"
    "    \tLevel Disable Fatal:1, Panic:2, Error:3, Warning:4, Info:5, Debug:6 (default 4)\n";

// Standard error without the logger's own report of a missing system log,
// which machines without a log socket print at creation.
std::string withoutSyslogNotice(std::string err) {
  // Finds the notice and erases its whole line, from just after the previous line feed through its
  // own line feed. For example, "a\n<info> syslog is not available: x\nb" becomes "a\nb", and a
  // notice on the last line is erased to the end.
  const std::string notice = "<info> syslog is not available:";
  auto pos = err.find(notice);
  if (pos == std::string::npos) return err;
  auto lineStart = err.rfind('\n', pos);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  auto lineEnd = err.find('\n', pos);
  err.erase(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart + 1);
  return err;
}

// Runs the daemon against a bus address where nothing listens, so any attempt
// to connect fails and shows.
std::unique_ptr<DaemonProcess> runWithoutBus(std::vector<std::string> args) {
  // Nothing can listen at this path, so every connect attempt fails.
  DaemonOptions o;
  o.args = std::move(args);
  o.busAddress = "unix:path=/nonexistent/zat-test-bus";
  auto d = DaemonProcess::start(std::move(o));
  // A failed start records a test failure and returns nullptr, which callers check with
  // ASSERT_TRUE.
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
  return d ? std::move(*d) : nullptr;
}

TEST(CommandLine, HelpPrintsTheOptionListAndExitsZeroWithoutTouchingTheBus) {
  // Every accepted spelling of the help flag: one or two dashes, the long name, and an explicit
  // true.
  for (const char* arg : {"-h", "--h", "-h=true", "-help", "--help"}) {
    auto d = runWithoutBus({arg});
    ASSERT_TRUE(d);
    auto st = d->waitExit(within());
    ASSERT_TRUE(st) << arg;
    EXPECT_EQ(*st, ExitStatus::exited(0)) << arg << ": " << d->describe();
    EXPECT_EQ(withoutSyslogNotice(d->stderrText()), kOptionList) << arg;
    // Log lines go to standard output, so the absence of an error line there shows the bus was
    // never tried.
    EXPECT_EQ(d->stdoutText().find("<error>"), std::string::npos) << arg;
  }
}

TEST(CommandLine, ParsingErrorsPrintOneLineAndTheListAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Each case must print one reason line, then the option list, and exit with status 2.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-logLevel"}, "flag needs an argument: -logLevel"},
      {{"-logLevel=abc"}, "invalid value \"abc\" for flag -logLevel: parse error"},
      {{"-logLevel", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -logLevel: value out of range"},
      {{"-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error"},
      {{"---logLevel=1"}, "bad flag syntax: ---logLevel=1"},
      // Parsing comes first: -h does not rescue a malformed value.
      {{"-h", "-logLevel=x"}, "invalid value \"x\" for flag -logLevel: parse error"},
  };
  for (const auto& c : cases) {
    auto d = runWithoutBus(c.args);
    ASSERT_TRUE(d);
    auto st = d->waitExit(within());
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, ExitStatus::exited(2)) << c.line << ": " << d->describe();
    EXPECT_EQ(withoutSyslogNotice(d->stderrText()), c.line + "\n" + kOptionList);
  }
}

TEST(StartUp, WithoutABusLogsTheErrorAndExitsTwo) {
  // With no arguments the daemon goes on to connect and fails. The error from main.cpp appears on
  // standard output, and standard error still holds more than the syslog notice.
  auto d = runWithoutBus({});
  ASSERT_TRUE(d);
  auto st = d->waitExit(within());
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, ExitStatus::exited(2)) << d->describe();
  EXPECT_NE(d->stdoutText().find("<error> main.cpp:"), std::string::npos) << d->stdoutText();
  EXPECT_FALSE(withoutSyslogNotice(d->stderrText()).empty());
}

TEST(StartUp, WithTheNameAlreadyOwnedExitsTwoNamingIt) {
  auto bus = TestBus::start();
  ASSERT_TRUE(bus) << bus.error();
  auto holder = Connection::open((*bus)->address());
  ASSERT_TRUE(holder) << holder.error();
  // A separate connection takes the service name first, so the daemon's own request for it must
  // fail.
  ASSERT_GE(sd_bus_request_name(holder->bus(), kDacBusName, 0), 0);

  // At level 0 the name error still reaches standard error, even though the log line is silenced.
  for (const char* level : {"4", "0"}) {
    DaemonOptions o;
    o.args = {"-logLevel", level};
    o.busAddress = (*bus)->address();
    auto d = DaemonProcess::start(std::move(o));
    ASSERT_TRUE(d) << d.error();
    auto st = (*d)->waitExit(within());
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, ExitStatus::exited(2)) << (*d)->describe();
    EXPECT_NE((*d)->stderrText().find("name org.varhok.Audit1.DAC already taken"), std::string::npos)
        << (*d)->stderrText();
    const bool logged = (*d)->stdoutText().find("<error> main.cpp:") != std::string::npos;
    // Level 0 silences every log line, the start-up abort's included.
    EXPECT_EQ(logged, std::string(level) != "0") << (*d)->stdoutText();
  }
}

TEST(StartUp, LosingTheBusLogsAnErrorAndExitsOne) {
  auto env = DacEnvironment::create();
  ASSERT_TRUE(env) << env.error();
  ASSERT_TRUE((*env)->startDaemon({"-logLevel", "4"}).has_value());
  // Killing the bus process drops the daemon's connection. The daemon must notice, log the loss
  // and exit with 1, unlike the start-up failures, which exit with 2.
  ASSERT_EQ(kill((*env)->bus().pid(), SIGKILL), 0);
  auto st = (*env)->daemon().waitExit(within());
  ASSERT_TRUE(st) << "the daemon kept running after its bus was gone";
  EXPECT_EQ(*st, ExitStatus::exited(1)) << (*env)->daemon().describe();
  EXPECT_NE((*env)->daemon().stdoutText().find("<error>"), std::string::npos);
  EXPECT_NE((*env)->daemon().stdoutText().find("lost the connection to the system bus"), std::string::npos);
}

TEST(GetFilterKeys, AnswersEveryCallerTheTwoCanonicalKeysInOrder) {
  auto env = DacEnvironment::create();
  ASSERT_TRUE(env) << env.error();
  ASSERT_TRUE((*env)->startDaemon().has_value());
  const nlohmann::json expected = nlohmann::json::array(
      {nlohmann::json::array({"varhok_dac_access_control_modify", "pvewco_wqv_bnu_abzh"})});
  // Root and both test users get the same answer.
  for (const Who& who : {Who::root(), kZatUser1.who(), kZatUser2.who()}) {
    CallResult r = (*env)->callDac(who, "GetFilterKeys");
    ASSERT_TRUE(r.ok) << who.uid << ": " << r.errorName << " " << r.errorMessage;
    EXPECT_EQ(r.replySignature, "as");
    EXPECT_EQ(r.reply, expected);
  }
  // Cross-check with a client no one here wrote, as an ordinary user.
  const std::string cmd = "setpriv --reuid=" + std::to_string(kZatUser1.uid) + " --regid=" +
                          std::to_string(kZatUser1.gid) + " --clear-groups busctl --address='" +
                          (*env)->bus().address() +
                          "' call org.varhok.Audit1.DAC /org/varhok/Audit1/DAC org.varhok.Audit1.DAC GetFilterKeys";
  // setpriv switches to the test user's ids with no supplementary groups before busctl runs.
  // busctl prints the signature, the count and each quoted string.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns busctl's wait status, which is zero on success.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "as 2 \"varhok_dac_access_control_modify\" \"pvewco_wqv_bnu_abzh\"\n");
}

TEST(ServiceErrors, CarryTheServiceNameAndExactlyOneString) {
  auto env = DacEnvironment::create();
  ASSERT_TRUE(env) << env.error();
  ASSERT_TRUE((*env)->startDaemon().has_value());
  // An unknown key makes GetRule fail. The error's name is the service name itself, and its body
  // is a single string.
  CallResult r = (*env)->callDac(Who::root(), "GetRule", "s", {"no such key"});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.errorName, "org.varhok.Audit1.DAC");
  EXPECT_EQ(r.replySignature, "s");
  EXPECT_EQ(r.reply.size(), 1u);
}

}  // namespace
}  // namespace zat::test
