// The harness itself must be right before any black-box test can be
// trusted: these cases check it against the real bus daemon and real
// processes.

#include <gtest/gtest.h>
#include <signal.h>

#include "bus_message_json.h"
#include "caller.h"
#include "connection.h"
#include "dac_environment.h"
#include "daemon_process.h"
#include "security_enhance_standin.h"
#include "test_bus.h"
#include "test_doubles.h"
#include "test_users.h"

namespace zat::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every test gets a fresh bus; an ASSERT failing in SetUp ends that test before its body runs.
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = TestBus::start();
    ASSERT_TRUE(b) << b.error();
    bus_ = std::move(*b);
  }

  MethodCall seCall(const std::string& member, const std::string& sig = "",
                    std::vector<json> args = {}) {
    return {kSEBusName, kSEPath, kSEInterface, member, sig, std::move(args)};
  }

  // A call to the bus daemon itself, which the default policy allows on this interface.
  static MethodCall busDaemonCall(const std::string& member, const std::string& sig,
                                  std::vector<json> args) {
    return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member, sig,
            std::move(args)};
  }

  // Resetting it stops the daemon and removes its directory.
  std::unique_ptr<TestBus> bus_;
};

TEST_F(HarnessTest, TheBusAcceptsClientsUntilItIsStopped) {
  auto socket = bus_->socketPath();
  auto address = bus_->address();
  {
    // Scoped so that the connection is closed before the bus is stopped.
    auto c = Connection::open(address);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->uniqueName().rfind(":1.", 0), 0u) << c->uniqueName();
  }
  bus_.reset();
  // The socket's parent is the bus's TempDir, removed after the destructor has stopped the daemon.
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
  EXPECT_FALSE(Connection::open(address));
}

TEST_F(HarnessTest, TheProjectPolicyLetsOnlyRootOwnTheDaemonNameAndAnyoneCallItsInterfaces) {
  // Name and flags 0 for RequestName; an ordinary user is refused by the project policy.
  auto user = call(kZatUser1.who(), bus_->address(),
                   busDaemonCall("RequestName", "su", {kDacBusName, 0}));
  EXPECT_EQ(user.errorName, "org.freedesktop.DBus.Error.AccessDenied") << user.errorMessage;

  // Opened with the test process's own credentials, which this test expects to be allowed to own
  // the name.
  auto owner = Connection::open(bus_->address());
  ASSERT_TRUE(owner) << owner.error();
  auto root = owner->call(busDaemonCall("RequestName", "su", {kDacBusName, 0}));
  ASSERT_TRUE(root.ok) << root.errorName << ": " << root.errorMessage;
  EXPECT_EQ(root.reply, json::array({1}));  // primary owner

  // The owner exports nothing, so an allowed call reaches it and is refused
  // by sd-bus itself; a forbidden one is refused by the bus.
  struct Case {
    const char* interface;
    bool allowed;
  } cases[] = {{kDacInterface, true},
               {"org.freedesktop.DBus.Introspectable", true},
               {"org.freedesktop.DBus.Properties", true},
               {"org.freedesktop.DBus.Peer", true},
               {"org.varhok.Audit1.Other", false}};
  for (const auto& c : cases) {
    MethodCall m{kDacBusName, kDacPath, c.interface, "Anything", "", {}};
    // Started without waiting, because the owner must keep processing its connection for an answer
    // to come.
    auto pending = startCall(kZatUser1.who(), bus_->address(), m);
    ASSERT_TRUE(pending) << pending.error();
    std::optional<CallResult> r;
    // The owner answers only while it processes its connection.
    ASSERT_TRUE(pollUntil(within(), [&] {
      // Processing the owner's connection lets sd-bus reply to the call; each round waits at most
      // 1ms for the result.
      owner->takeSignals();
      return (r = pending->result(within(1ms))).has_value();
    }));
    EXPECT_FALSE(r->ok);
    // Every case fails; only the forbidden interface fails with AccessDenied, the allowed ones
    // with whatever the owner's sd-bus returns.
    EXPECT_EQ(r->errorName == "org.freedesktop.DBus.Error.AccessDenied", !c.allowed)
        << c.interface << ": " << r->errorName;
  }
}

TEST_F(HarnessTest, CallersOfDifferentUidsReachTheStandInAndTheBusKnowsTheirUids) {
  SecurityEnhanceStandIn se(bus_->address());
  se.setStatus("open");
  ASSERT_TRUE(se.start());
  auto observer = Connection::open(bus_->address());
  ASSERT_TRUE(observer) << observer.error();

  // One round per uid: root, 4201 and 4202.
  for (auto who : {Who::root(), kZatUser1.who(), kZatUser2.who()}) {
    auto pending = startCall(who, bus_->address(), seCall("Status"));
    ASSERT_TRUE(pending) << pending.error();
    auto r = pending->result(within());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok) << r->errorName << ": " << r->errorMessage;
    EXPECT_EQ(r->reply, json::array({"open"}));
    EXPECT_EQ(r->replySignature, "s");
    // The observer asks the bus for the caller's uid, proving each call left under its own uid.
    EXPECT_EQ(observer->unixUser(pending->uniqueName()), who.uid);
  }
  // One Status call per uid above.
  EXPECT_EQ(se.calls("Status"), 3u);
}

TEST_F(HarnessTest, TheStandInAnswersStatusAsItsModeSays) {
  SecurityEnhanceStandIn se(bus_->address());
  ASSERT_TRUE(se.start());
  struct Case {
    std::function<void()> set;
    bool ok;
    std::string signature;
    json reply;
  } cases[] = {
      {[&] {}, true, "s", {"close"}},
      {[&] { se.setStatus("OPEN"); }, true, "s", {"OPEN"}},
      {[&] { se.setStatus("open "); }, true, "s", {"open "}},
      {[&] { se.setStatusMode(StatusMode::Fail); }, false, "s", nullptr},
      {[&] { se.setStatusMode(StatusMode::WrongShapeInt); }, true, "i", {1}},
      {[&] { se.setStatusMode(StatusMode::WrongShapeTwoStrings); }, true, "ss", {"open ", "open "}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    cases[i].set();
    auto r = call(kZatUser1.who(), bus_->address(), seCall("Status"));
    EXPECT_EQ(r.ok, cases[i].ok) << "case " << i << ": " << r.errorName;
    EXPECT_EQ(r.replySignature, cases[i].signature) << "case " << i;
    // A failed call still carries signature "s", that of the error's message text.
    if (cases[i].ok) EXPECT_EQ(r.reply, cases[i].reply) << "case " << i;
    else EXPECT_EQ(r.errorName, "com.varhok.daemon.SecurityEnhance.Error.Failed");
  }
  // Each case makes exactly one Status call and none of the other method.
  EXPECT_EQ(se.calls("Status"), std::size(cases));
  EXPECT_EQ(se.calls("GetSEUserByName"), 0u);
}

TEST_F(HarnessTest, TheStandInMapsLoginsToSEUsersAsItsModeSays) {
  SecurityEnhanceStandIn se(bus_->address());
  // Mapped before start(); logins without a mapping get the default user_u and s0.
  se.mapUser("zatadm", "audadm_u", "s0-s15");
  ASSERT_TRUE(se.start());
  auto ask = [&](const char* login) {
    return call(Who::root(), bus_->address(), seCall("GetSEUserByName", "s", {login}));
  };
  auto mapped = ask("zatadm");
  EXPECT_EQ(mapped.reply, json::array({"audadm_u", "s0-s15"}));
  EXPECT_EQ(ask("root").reply, json::array({"user_u", "s0"}));
  se.setSEUserMode(SEUserMode::OneString);
  auto one = ask("zatadm");
  EXPECT_EQ(one.replySignature, "s");
  EXPECT_EQ(one.reply, json::array({"audadm_u"}));
  se.setSEUserMode(SEUserMode::Fail);
  EXPECT_FALSE(ask("zatadm").ok);
  // Every question is recorded, including the one in the failing mode.
  EXPECT_EQ(se.askedLogins(), (std::vector<std::string>{"zatadm", "root", "zatadm", "zatadm"}));
}

TEST_F(HarnessTest, AHeldCallIsAnsweredOnlyOnReleaseAndACallerCanLeaveMeanwhile) {
  SecurityEnhanceStandIn se(bus_->address());
  se.setStatusMode(StatusMode::Hold);
  ASSERT_TRUE(se.start());
  auto observer = Connection::open(bus_->address());
  ASSERT_TRUE(observer) << observer.error();

  auto staying = startCall(kZatUser1.who(), bus_->address(), seCall("Status"));
  auto leaving = startCall(kZatUser2.who(), bus_->address(), seCall("Status"));
  ASSERT_TRUE(staying && leaving);
  // Waiting for both to arrive first makes the zero-wait check below meaningful.
  ASSERT_TRUE(se.waitForCalls("Status", 2, within()));
  // Clock::now() as the deadline checks without waiting.
  EXPECT_FALSE(staying->result(Clock::now()));

  std::string gone = leaving->uniqueName();
  EXPECT_EQ(observer->unixUser(gone), kZatUser2.uid);
  // After the caller disconnects the bus no longer knows its name, so the uid lookup fails with
  // NameHasNoOwner.
  leaving->leave();
  auto afterLeaving = observer->unixUser(gone);
  ASSERT_FALSE(afterLeaving);
  EXPECT_NE(afterLeaving.error().find("NameHasNoOwner"), std::string::npos) << afterLeaving.error();

  // Set before release, so the held call answers with the status current when released.
  se.setStatus("open");
  se.releaseHeld();
  auto r = staying->result(within());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, json::array({"open"}));
}

TEST_F(HarnessTest, SignalsArriveOnASubscribedConnection) {
  auto listener = Connection::open(bus_->address());
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(listener->addMatch("type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged'"));
  SecurityEnhanceStandIn se(bus_->address());
  ASSERT_TRUE(se.start());
  auto s = listener->waitForSignal(
      [](const Signal& s) { return s.body.size() == 3 && s.body[0] == kSEBusName; }, within());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signature, "sss");
  // An empty old owner marks the name as newly acquired.
  EXPECT_EQ(s->body[1], "");
  EXPECT_EQ(s->sender, "org.freedesktop.DBus");
}

TEST(BusMessageJsonTest, ValuesSurviveAnEncodeAndDecodeByTheirSignature) {
  auto bus = TestBus::start();
  ASSERT_TRUE(bus) << bus.error();
  auto c = Connection::open((*bus)->address());
  ASSERT_TRUE(c) << c.error();
  struct Case {
    std::string signature;
    json values;
  } cases[] = {
      {"sb", {"新建文件", true}},
      {"ynqiuxtd", {255, -3, 65535, -70000, 4000000000u, -5000000000, 18000000000000000000u, 0.5}},
      {"asog", {{"a", "", "b c"}, "/org/varhok/Audit1/DAC", "a{sv}"}},
      {"a{sv}", {{{"k", {{"sig", "i"}, {"value", 7}}}, {"l", {{"sig", "as"}, {"value", {"x"}}}}}}},
      {"a{us}(ibs)", {{{"1", "one"}, {"2", "two"}}, {-1, false, "t"}}},
      {"", json::array()},
  };
  for (const auto& tc : cases) {
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(c->bus(), &raw, "org.freedesktop.DBus",
                                             "/org/freedesktop/DBus", "org.freedesktop.DBus", "Ping"),
              0);
    MessagePtr m(raw);
    auto appended = appendJson(m.get(), tc.signature, tc.values);
    ASSERT_TRUE(appended) << tc.signature << ": " << appended.error();
    // Sealing is needed before the message can be read back.
    ASSERT_GE(sd_bus_message_seal(m.get(), 1, 0), 0);
    EXPECT_STREQ(sd_bus_message_get_signature(m.get(), 1), tc.signature.c_str());
    auto decoded = readJson(m.get());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, tc.values) << tc.signature;
  }
}

TEST(BusMessageJsonTest, ValuesThatDoNotFitTheSignatureAreRefusedWithAReason) {
  auto bus = TestBus::start();
  ASSERT_TRUE(bus) << bus.error();
  auto c = Connection::open((*bus)->address());
  ASSERT_TRUE(c) << c.error();
  for (auto [sig, values] : std::vector<std::pair<std::string, json>>{
           {"s", {1}}, {"sb", {"x"}}, {"a(", {1}}, {"v", {"plain"}}, {"(is)", {{1}}}}) {
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(c->bus(), &raw, nullptr, "/", nullptr, "Ping"), 0);
    MessagePtr m(raw);
    auto r = appendJson(m.get(), sig, values);
    ASSERT_FALSE(r) << sig;
    EXPECT_FALSE(r.error().empty());
  }
}

class ProcessTest : public ::testing::Test {
 protected:
  // Uses EXPECT since it returns a value; on failure it returns nullptr and callers ASSERT on
  // that.
  std::unique_ptr<DaemonProcess> run(const std::string& script, std::vector<BindMount> mounts,
                                     std::vector<std::pair<std::string, std::string>> env = {}) {
    DaemonOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.bindMounts = std::move(mounts);
    o.env = std::move(env);
    auto p = DaemonProcess::start(std::move(o));
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  }
};

TEST_F(ProcessTest, TestUsersAreSeenInsideTheNamespaceOnlyAndTheRealFilesStayUntouched) {
  auto users = TestUsers::create();
  ASSERT_TRUE(users) << users.error();
  auto p = run("cat /etc/passwd /etc/group", users->bindMounts());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->waitExit(within()), ExitStatus::exited(0)) << p->describe();
  auto out = p->stdoutText();
  // Group lines are searched with the newline before them so that only a whole line matches, not
  // the tail of a passwd entry.
  for (const char* line : {"zatuser1:x:4201:4201:", "zatuser2:x:4202:100:", "zatadm:x:4203:4203:",
                           "\nzatuser1:x:4201:\n", "\nzatadm:x:4203:\n", "\nroot:x:0:"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // Only a group line could end in ":4202:"; zatuser2's passwd line ends in its home and shell.
  EXPECT_EQ(out.find(":4202:\n"), std::string::npos) << "no group may have id 4202";
  // The host's own file is read outside any namespace and must not list the test users.
  EXPECT_EQ(readText("/etc/passwd").find("zatuser1"), std::string::npos);
}

TEST_F(ProcessTest, CommandDoublesRecordArgumentsExactlyAndBehaveAsTold) {
  TestDoubles doubles;
  // Only invocations whose first argument is "stop" fail, so "disable" below exits 0.
  doubles.set("systemctl", {.exitCode = 1}, "stop");
  doubles.set("augenrules", {.signal = "TERM"});
  doubles.set("ausearch", {.exitCode = 10, .stdoutText = "type=SYSCALL\n", .stderrText = "<no matches>\n"});
  auto p = run(
      "/usr/bin/systemctl stop auditd; echo stop=$?; /usr/bin/systemctl disable auditd; "
      "echo disable=$?; /sbin/augenrules --load; echo load=$?; "
      "/sbin/ausearch -k '' -ts '01/02/2026' '' '10:00' -x '/usr/bin/a \"b\"' </dev/null; echo search=$?",
      doubles.bindMounts(), {doubles.environment()});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->waitExit(within()), ExitStatus::exited(0)) << p->describe();
  // A child ended by SIGTERM gives status 128 + 15 = 143 in the shell; the ausearch double's
  // stdout lands in the script's stdout before its own echo.
  EXPECT_EQ(p->stdoutText(), "stop=1\ndisable=0\nload=143\ntype=SYSCALL\nsearch=10\n");
  EXPECT_NE(p->stderrText().find("<no matches>\n"), std::string::npos) << p->stderrText();

  auto all = doubles.invocations();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].program, "systemctl");
  EXPECT_EQ(all[0].argv, (std::vector<std::string>{"stop", "auditd"}));
  EXPECT_EQ(all[1].argv, (std::vector<std::string>{"disable", "auditd"}));
  EXPECT_EQ(all[2].program, "augenrules");
  EXPECT_EQ(all[3].program, "ausearch");
  // Empty arguments and embedded quotes and spaces come through as separate, unaltered strings.
  EXPECT_EQ(all[3].argv, (std::vector<std::string>{"-k", "", "-ts", "01/02/2026", "", "10:00", "-x",
                                                   "/usr/bin/a \"b\""}));
  // The shell's redirection shows up as the recorded target of descriptor 0.
  EXPECT_EQ(all[3].stdinPath, "/dev/null");
  EXPECT_EQ(doubles.invocations("systemctl").size(), 2u);
}

TEST_F(ProcessTest, AHeldDoubleWaitsUntilReleased) {
  TestDoubles doubles;
  doubles.set("augenrules", {.hold = true});
  auto p = run("/sbin/augenrules --load; echo released", doubles.bindMounts(), {doubles.environment()});
  ASSERT_TRUE(p);
  ASSERT_TRUE(doubles.waitForInvocations("augenrules", 1, within()));
  // The held double keeps the script from getting to its echo.
  EXPECT_TRUE(p->running());
  EXPECT_EQ(p->stdoutText(), "");
  doubles.release("augenrules");
  EXPECT_TRUE(p->waitForOutput("released\n", within())) << p->describe();
  EXPECT_EQ(p->waitExit(within()), ExitStatus::exited(0));
}

TEST_F(ProcessTest, ExitStatusAndSignalsAreReported) {
  auto exits = run("exit 3", {});
  ASSERT_TRUE(exits);
  EXPECT_EQ(exits->waitExit(within()), ExitStatus::exited(3));

  // read hits end of input at once and exits 1.
  auto waits = run("read x", {});  // stdin is /dev/null: ends at once...
  ASSERT_TRUE(waits);
  EXPECT_EQ(waits->waitExit(within()), ExitStatus::exited(1));

  auto sleeper = run("exec tail -f /dev/null", {});
  ASSERT_TRUE(sleeper);
  // A zero wait on a process that never ends returns nothing.
  EXPECT_FALSE(sleeper->waitExit(Clock::now()));
  sleeper->kill(SIGKILL);
  EXPECT_EQ(sleeper->waitExit(within()), ExitStatus::killedBy(SIGKILL));
}

TEST_F(ProcessTest, AMissingMountTargetOrProgramIsReportedNotCreated) {
  DaemonOptions o;
  o.program = "/bin/true";
  // The mount source exists but the target does not; start must fail rather than create the
  // target.
  o.bindMounts = {{"/tmp", "/nonexistent-zat-target"}};
  auto p = DaemonProcess::start(o);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("/nonexistent-zat-target does not exist"), std::string::npos) << p.error();
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-zat-target"));

  DaemonOptions missing;
  missing.program = "/nonexistent-zat-program";
  auto q = DaemonProcess::start(missing);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().find("execve"), std::string::npos) << q.error();
}

// The assembled environment must put every piece where the real daemon
// looks: rules directory, command doubles, test users, stand-in, bus.
TEST(DacEnvironmentTest, TheRealDaemonRunsOnTheTestBusWithEveryPieceInPlace) {
  auto env = DacEnvironment::create();
  ASSERT_TRUE(env) << env.error();
  auto& e = **env;
  ASSERT_TRUE(e.startDaemon()) << e.daemon().describe();
  auto listener = e.connect();
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(listener->addMatch("type='signal',interface='org.varhok.Audit1.DAC'"));

  // SetRule takes a key and a flag; the daemon must write the rule, reload through the augenrules
  // double and emit the signal.
  auto set = e.callDac(Who::root(), "SetRule", "sb", {"pvewco_wqv_bnu_abzh", true});
  ASSERT_TRUE(set.ok) << set.errorName << ": " << set.errorMessage << "\n" << e.daemon().describe();
  EXPECT_NE(readText(e.rulesFile()).find("-k pvewco_wqv_bnu_abzh"), std::string::npos);
  auto reloads = e.doubles().invocations("augenrules");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0].argv, std::vector<std::string>{"--load"});
  auto signal = listener->waitForSignal("RuleStatusChanged", within());
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->body, json::array({"pvewco_wqv_bnu_abzh", true}));
  EXPECT_GE(e.securityEnhance().calls("Status"), 1u);

  // The daemon resolves the test users' names.
  auto refused = e.callDac(kZatUser1.who(), "Enable", "b", {true});
  EXPECT_EQ(refused.errorName, kDacInterface);
  EXPECT_EQ(refused.errorMessage, "user have no permission zatuser1");
  // A refused call must not touch the service manager.
  EXPECT_TRUE(e.doubles().invocations("systemctl").empty());
}

}  // namespace
}  // namespace zat::test
