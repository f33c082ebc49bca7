// GetRule, SetRule and Enable through the real daemon on a private bus:
// callers of several user ids, the security-enhancement stand-in in each
// mode, doubles over systemctl and augenrules, and a temporary directory
// over the rules directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "caller.h"
#include "dac_environment.h"
#include "src/dac_audit/rule_keys.h"
#include "temp_dir.h"
#include "test_doubles.h"
#include "test_users.h"

namespace zat::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The rule blocks as the daemon writes them. Tests compare whole files as concatenations: for
// example, kE + kNF is the file after the new-file group is switched on with no file present.
const std::string kAC(dac_audit::kAccessControlBlock);
const std::string kNF(dac_audit::kNewFileBlock);
const std::string kE = "-e 1\n";
// Each group has a canonical key and an alias. SetRule and GetRule accept either one.
const std::string kACKey(dac_audit::kAccessControlKey);
const std::string kACAlias(dac_audit::kAccessControlAlias);
const std::string kNFKey(dac_audit::kNewFileKey);
const std::string kNFAlias(dac_audit::kNewFileAlias);
// The error name that every refused or failed call in these cases carries.
constexpr const char* kServiceError = "org.varhok.Audit1.DAC";
// A TestUser for user id 0, so that root can stand in the case tables next to the test users.
constexpr TestUser kRoot{"root", 0, 0};
// A caller whose user id the daemon's user database does not know.
const Who kNobodyKnown = kZatGhost.who();

std::string describe(const CallResult& r) {
  return r.ok ? "ok " + r.reply.dump() : r.errorName + ": " + r.errorMessage;
}

// What a refused or failed call must look like: the service error with its
// one-string body.
void expectServiceError(const CallResult& r, const std::string& message) {
  EXPECT_FALSE(r.ok) << describe(r);
  EXPECT_EQ(r.errorName, kServiceError) << describe(r);
  EXPECT_EQ(r.errorMessage, message);
  EXPECT_EQ(r.replySignature, "s");
}

// Each test gets a fresh environment and a running daemon. It also gets a listener that is already
// subscribed to RuleStatusChanged before the test body runs, so no signal sent during a test is
// lost.
class RuleSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = DacEnvironment::create();
    ASSERT_TRUE(env) << env.error();
    env_ = std::move(*env);
    // startDaemon asserts inside a helper. ASSERT_NO_FATAL_FAILURE carries its failure up, so
    // SetUp stops there.
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    auto listener = env_->connect();
    ASSERT_TRUE(listener) << listener.error();
    listener_.emplace(std::move(*listener));
    ASSERT_TRUE(listener_->addMatch("type='signal',interface='org.varhok.Audit1.DAC',member='RuleStatusChanged'"));
  }

  // Starts the daemon with the usual arguments. `extra` bind mounts can put other files over fixed
  // paths, such as the programs it runs.
  void startDaemon(std::vector<BindMount> extra = {}) {
    auto started = env_->startDaemon({"-logLevel", "6"}, std::move(extra));
    ASSERT_TRUE(started) << started.error();
  }

  SecurityEnhanceStandIn& se() { return env_->securityEnhance(); }
  TestDoubles& doubles() { return env_->doubles(); }

  // Thin wrappers that pass each method's signature. GetRule is always called as root.
  CallResult setRule(const Who& who, const std::string& key, bool status) {
    return env_->callDac(who, "SetRule", "sb", {key, status});
  }
  CallResult enable(const Who& who, bool enabled) { return env_->callDac(who, "Enable", "b", {enabled}); }
  CallResult getRule(const std::string& key) { return env_->callDac(Who::root(), "GetRule", "s", {key}); }

  // Removes the file first, so a file from an earlier case never survives. A nullopt leaves no
  // file at all.
  void setRules(const std::optional<std::string>& text) {
    fs::remove(env_->rulesFile());
    if (text) {
      ASSERT_TRUE(writeText(env_->rulesFile(), *text, 0640));
    }
  }
  // nullopt means the file is absent, so a missing file is told apart from an empty one.
  std::optional<std::string> rules() const {
    if (!fs::exists(env_->rulesFile())) return std::nullopt;
    return readText(env_->rulesFile());
  }

  // Argument lists of the recorded runs of a program.
  std::vector<std::vector<std::string>> runs(const std::string& program) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& inv : env_->doubles().invocations(program)) out.push_back(inv.argv);
    return out;
  }

  // Console lines of the daemon at a level ("<error>", "<info>") that contain `text`.
  size_t daemonLines(const std::string& tag, const std::string& text) {
    std::istringstream in(env_->daemon().stdoutText());
    // A line counts when it starts with the tag and a blank and contains `text`. The bool adds 1
    // or 0.
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.rfind(tag + " ", 0) == 0 && line.find(text) != std::string::npos;
    return n;
  }

  // The signals the daemon sent since the last check. A call that sends one
  // for sure (re-applying the access-control group's current state under its
  // canonical key, which the cases here never expect a signal for) is made
  // last; its signal comes after all earlier ones, so none can be missed.
  std::vector<json> signalsSinceLastCheck() {
    // The marker re-applies the access-control group's current state, so the file does not change.
    auto ac = getRule(kACKey);
    EXPECT_TRUE(ac.ok) << describe(ac);
    // If GetRule fails, `current` is false and the marker is still sent.
    bool current = ac.ok && ac.reply == json::array({true});
    // The marker's reload must succeed whatever the test set, because a failed reload sends no
    // signal and the loop would then wait in vain.
    doubles().reset("augenrules");
    auto marker = setRule(Who::root(), kACKey, current);
    EXPECT_TRUE(marker.ok) << describe(marker);
    std::vector<json> bodies;
    for (;;) {
      auto s = listener_->waitForSignal("RuleStatusChanged", within());
      if (!s) {
        ADD_FAILURE() << "the marker's signal did not come";
        return bodies;
      }
      // Only the daemon's own signal with the marker's body ends the loop. Every other signal is
      // collected in order.
      if (s->body == json::array({kACKey, current}) && s->sender == daemonName()) return bodies;
      bodies.push_back(s->body);
    }
  }

  // An empty string when the lookup fails, which then matches no sender.
  std::string daemonName() {
    auto owner = listener_->nameOwner(kDacBusName);
    return owner ? *owner : "";
  }

  std::unique_ptr<DacEnvironment> env_;
  // Optional because the Connection exists only once connect succeeds in SetUp.
  std::optional<Connection> listener_;
};

// --- Caller authorization, probed with Enable (systemctl succeeds) ----------

TEST_F(RuleSwitchTest, WhileTheModeIsOffOnlyTheSuperuserMayChangeSettings) {
  // Being mapped to the audit administrator does not count while the mode is off.
  se().mapUser(kZatAdm.name, "audadm_u");
  // Each case makes the status query answer something other than exactly "open", or fail outright.
  struct Case {
    const char* what;
    std::function<void()> apply;
  } cases[] = {
      {"answer close", [&] { se().setStatus("close"); }},
      {"answer in upper case", [&] { se().setStatus("OPEN"); }},
      {"answer with a trailing blank", [&] { se().setStatus("open "); }},
      {"answer with a leading blank", [&] { se().setStatus(" open"); }},
      {"answer capitalised", [&] { se().setStatus("Open"); }},
      {"empty answer", [&] { se().setStatus(""); }},
      {"error reply", [&] { se().setStatusMode(StatusMode::Fail); }},
      {"integer reply", [&] { se().setStatusMode(StatusMode::WrongShapeInt); }},
      {"two strings", [&] { se().setStatusMode(StatusMode::WrongShapeTwoStrings); }},
      {"service absent", [&] { se().stop(); }},
  };
  // Each of root's Enable calls runs systemctl twice, so after the k-th case the total is 2k;
  // after the third case, for example, it is 6.
  size_t rootCalls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.apply();
    auto root = enable(Who::root(), true);
    EXPECT_TRUE(root.ok) << describe(root);
    EXPECT_EQ(root.reply, json::array());
    ++rootCalls;
    // All three test users are refused, including the one mapped to audadm_u. The message names
    // only the login, with no SE user.
    for (const TestUser& u : {kZatUser1, kZatUser2, kZatAdm})
      expectServiceError(enable(u.who(), true), std::string("user have no permission ") + u.name);
    EXPECT_EQ(runs("systemctl").size(), 2 * rootCalls) << "refused callers run nothing";
  }
  // No SE user is ever looked up while the mode is off.
  EXPECT_EQ(se().calls("GetSEUserByName"), 0u);
  // One error line for zatuser1 per case, so ten in all.
  EXPECT_EQ(daemonLines("<error>", std::string("<nil>  user have no permission : ") + kZatUser1.name),
            std::size(cases));
  // The four failing-query cases (error reply, integer, two strings, service absent) each log this
  // line. GE leaves room for more.
  EXPECT_GE(daemonLines("<info>", "Failed to call Foo function (is the server example running?):"), 4u);
}

TEST_F(RuleSwitchTest, WhileTheModeIsOnOnlyLoginsMappedToTheAuditAdministratorMay) {
  // root maps to sysadm_u and zatadm maps to audadm_u with a level. zatuser2 maps to "audadm_u "
  // with a trailing blank, so only an exact match passes. The unmapped zatuser1 gets user_u, as
  // its refusal shows.
  se().setStatus("open");
  se().mapUser("root", "sysadm_u");
  se().mapUser(kZatAdm.name, "audadm_u", "s0-s15:c0.c1023");
  se().mapUser(kZatUser2.name, "audadm_u ");
  struct Case {
    TestUser user;
    std::optional<std::string> refusal;
  } cases[] = {
      {kRoot, "user have no permission :root, sysadm_u"},
      {kZatAdm, std::nullopt},
      {kZatUser1, "user have no permission :zatuser1, user_u"},
      {kZatUser2, "user have no permission :zatuser2, audadm_u "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.name);
    // An allowed Enable(false) runs stop and then disable, hence before + 2.
    size_t before = runs("systemctl").size();
    auto r = enable(c.user.who(), false);
    if (c.refusal) {
      expectServiceError(r, *c.refusal);
      EXPECT_EQ(runs("systemctl").size(), before);
    } else {
      EXPECT_TRUE(r.ok) << describe(r);
      EXPECT_EQ(runs("systemctl").size(), before + 2);
    }
  }
  // Each caller's login is asked once, in call order.
  EXPECT_EQ(se().askedLogins(), (std::vector<std::string>{"root", "zatadm", "zatuser1", "zatuser2"}));
  EXPECT_EQ(daemonLines("<info>", "seuser =  audadm_u , level =  s0-s15:c0.c1023"), 1u);
}

TEST_F(RuleSwitchTest, AFailedStatusQueryKeepsTheLastKnownMode) {
  se().setStatus("open");
  // The mode is on and root has no mapping, so root is refused as user_u.
  expectServiceError(enable(Who::root(), true), "user have no permission :root, user_u");
  // The status query fails in three ways, yet the refusal still comes from the SE user check, so
  // the mode stays on.
  for (StatusMode failing : {StatusMode::Fail, StatusMode::WrongShapeInt, StatusMode::WrongShapeTwoStrings}) {
    se().setStatusMode(failing);
    expectServiceError(enable(Who::root(), true), "user have no permission :root, user_u");
  }
  se().stop();
  expectServiceError(enable(Who::root(), true), "GetSEUserByName failed!");
  ASSERT_TRUE(se().start());
  EXPECT_EQ(se().askedLogins().size(), 4u);

  // A readable "close" turns the mode off, so root passes without an SE user query.
  se().setStatus("close");
  auto r = enable(Who::root(), true);
  EXPECT_TRUE(r.ok) << describe(r);
  EXPECT_EQ(se().askedLogins().size(), 4u) << "the SE user is asked only while the mode is on";
}

TEST_F(RuleSwitchTest, AFailedSEUserQueryRefusesTheCaller) {
  se().setStatus("open");
  se().mapUser(kZatAdm.name, "audadm_u");
  // Both the failing reply and a reply of the wrong shape refuse the caller. Two modes times two
  // calls give the four logged lines.
  for (SEUserMode failing : {SEUserMode::Fail, SEUserMode::OneString}) {
    se().setSEUserMode(failing);
    expectServiceError(enable(kZatAdm.who(), true), "GetSEUserByName failed!");
    expectServiceError(setRule(kZatAdm.who(), kACKey, true), "GetSEUserByName failed!");
  }
  EXPECT_EQ(daemonLines("<error>", "Failed to call Foo function (is the server example running?):"), 4u);
  EXPECT_TRUE(runs("").empty());
  EXPECT_EQ(rules(), std::nullopt);

  se().setSEUserMode(SEUserMode::Reply);
  auto r = enable(kZatAdm.who(), true);
  EXPECT_TRUE(r.ok) << describe(r);
}

TEST_F(RuleSwitchTest, AUserIdWithoutALoginIsRefusedWithTheLookupFailure) {
  // The lookup of the caller's user id fails in either mode, before any SE user query. Two
  // statuses times two calls give four error lines, and the daemon keeps running.
  for (const char* status : {"close", "open"}) {
    SCOPED_TRACE(status);
    se().setStatus(status);
    expectServiceError(enable(kNobodyKnown, true), "user: unknown userid 4299");
    expectServiceError(setRule(kNobodyKnown, kNFKey, true), "user: unknown userid 4299");
  }
  EXPECT_EQ(se().calls("GetSEUserByName"), 0u);
  EXPECT_EQ(daemonLines("<error>", "user: unknown userid 4299"), 4u);
  EXPECT_TRUE(runs("").empty());
  EXPECT_EQ(rules(), std::nullopt);
  EXPECT_TRUE(env_->daemon().running());
}

TEST_F(RuleSwitchTest, ACallerThatLeavesBeforeTheCheckGetsNothingDone) {
  // The status query is held so that the daemon stays in the middle of its caller check while the
  // caller disconnects.
  se().setStatusMode(StatusMode::Hold);
  auto pending = startCall(Who::root(), env_->bus().address(), dacCall("SetRule", "sb", {kACKey, true}));
  ASSERT_TRUE(pending) << pending.error();
  const std::string name = pending->uniqueName();
  ASSERT_TRUE(se().waitForCalls("Status", 1, within()));
  pending->leave();
  // The loop ends only on a definite answer that the caller's unique name has no owner.
  ASSERT_TRUE(pollUntil(within(), [&] {
    auto has = listener_->nameHasOwner(name);
    return has && !*has;
  }));
  se().setStatus("close");
  se().releaseHeld();

  // The user id query fails; its text is logged with the caller's name.
  ASSERT_TRUE(env_->daemon().waitForOutput(" : " + name, within())) << env_->daemon().stdoutText();
  EXPECT_EQ(daemonLines("<error>", " : " + name), 1u);
  EXPECT_EQ(rules(), std::nullopt);
  EXPECT_TRUE(runs("").empty());

  auto r = setRule(Who::root(), kACKey, true);
  EXPECT_TRUE(r.ok) << describe(r);
}

// --- Enable -------------------------------------------------------------------

TEST_F(RuleSwitchTest, EnableRunsItsTwoCommandsAndTheSecondDecides) {
  using Runs = std::vector<std::vector<std::string>>;
  // Switching on runs enable and then start. Switching off runs stop and then disable.
  const Runs on = {{"enable", "auditd"}, {"start", "auditd"}};
  const Runs off = {{"stop", "auditd"}, {"disable", "auditd"}};
  struct Case {
    const char* what;
    bool enabled;
    const char* failing;  // first argument whose run fails, or nullptr
    DoubleBehaviour behaviour;
    Runs expectedRuns;
    std::string error;                 // empty: success
    // The reply error comes from the second command; "off, stop fails" succeeds because disable
    // runs fine. When the first command of switching on fails, start is never run. A failed second
    // command is logged twice, the second time under the "systemctl enable auditd" label in both
    // directions.
    std::vector<std::string> errorLines;  // prefixes of the level-3 lines, in order
  } cases[] = {
      {"on", true, nullptr, {}, on, "", {}},
      {"on, enable fails", true, "enable", {.exitCode = 3}, {on[0]}, "exit status 3",
       {"systemctl enable auditd error:  exit status 3"}},
      {"on, start fails", true, "start", {.exitCode = 4, .stderrText = "no such unit\n"}, on, "exit status 4",
       {"systemctl start auditd error:  exit status 4", "systemctl enable auditd error:  exit status 4"}},
      {"on, start is killed", true, "start", {.signal = "KILL"}, on, "signal: killed",
       {"systemctl start auditd error:  signal: killed", "systemctl enable auditd error:  signal: killed"}},
      {"off", false, nullptr, {}, off, "", {}},
      {"off, stop fails", false, "stop", {.exitCode = 5}, off, "", {"systemctl stop auditd error:  exit status 5"}},
      {"off, disable fails", false, "disable", {.exitCode = 1}, off, "exit status 1",
       {"systemctl disable auditd error:  exit status 1", "systemctl enable auditd error:  exit status 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A restart per case gives each one fresh output and fresh records.
    ASSERT_NO_FATAL_FAILURE(startDaemon());  // fresh output and records per case
    // Resets both the general behaviour and each argument's behaviour, so an earlier case's
    // failure does not carry over.
    doubles().reset("systemctl");
    for (const char* arg : {"enable", "start", "stop", "disable"}) doubles().reset("systemctl", arg);
    if (c.failing) doubles().set("systemctl", c.behaviour, c.failing);
    size_t before = runs("systemctl").size();

    auto r = enable(Who::root(), c.enabled);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << describe(r);
    } else {
      expectServiceError(r, c.error);
    }
    auto all = runs("systemctl");
    // Only the runs of this case are compared. "on, enable fails", for example, expects just
    // {"enable", "auditd"}.
    EXPECT_EQ(Runs(all.begin() + static_cast<long>(before), all.end()), c.expectedRuns);

    std::vector<std::string> errors;
    std::istringstream out(env_->daemon().stdoutText());
    // Keeps the text after the first ": " of each error line that mentions systemctl.
    for (std::string line; std::getline(out, line);)
      if (line.rfind("<error> ", 0) == 0 && line.find("systemctl") != std::string::npos)
        errors.push_back(line.substr(line.find(": ") + 2));
    EXPECT_EQ(errors, c.errorLines);
  }
  // Children get the null device for their standard streams.
  for (const auto& inv : doubles().invocations("systemctl")) {
    EXPECT_EQ(inv.stdinPath, "/dev/null");
    EXPECT_EQ(inv.stdoutPath, "/dev/null");
    EXPECT_EQ(inv.stderrPath, "/dev/null");
  }
}

TEST_F(RuleSwitchTest, AProgramThatCannotBeStartedFailsWithTheReason) {
  // A file that cannot be executed is bound over both program paths.
  ASSERT_NO_FATAL_FAILURE(startDaemon({{doubles().notExecutable(), "/usr/bin/systemctl"},
                                       {doubles().notExecutable(), "/usr/sbin/augenrules"}}));
  expectServiceError(enable(Who::root(), true), "fork/exec /usr/bin/systemctl: permission denied");
  expectServiceError(setRule(Who::root(), kACKey, true), "fork/exec /sbin/augenrules: permission denied");
  // The failed reload removes the block it added, which leaves only the leading line.
  EXPECT_EQ(rules(), kE) << "the failed reload takes the block out again";
}

// --- SetRule ------------------------------------------------------------------

TEST_F(RuleSwitchTest, AnInvalidKeyIsRefusedBeforeTheCallerIsChecked) {
  // The keys are an empty key, a differently spelled name, keys with a trailing blank or newline,
  // non-ASCII text and a 65536-character string. Each is refused even for the unknown user id,
  // with no status query.
  const std::string keys[] = {"", "Varhok_dac_access_control_modify", kACKey + " ", kNFAlias + "\n", "新建",
                              std::string(65536, 'x')};
  for (const auto& key : keys) {
    for (const Who& who : {Who::root(), kZatUser1.who(), kNobodyKnown}) {
      expectServiceError(setRule(who, key, true), "Not valid key!");
      expectServiceError(setRule(who, key, false), "Not valid key!");
    }
    expectServiceError(getRule(key), "Not valid key!");
  }
  EXPECT_EQ(se().calls("Status"), 0u);
  EXPECT_TRUE(runs("").empty());
  EXPECT_EQ(rules(), std::nullopt);
  // Six matches, from three callers times two statuses of SetRule with that key. GetRule's
  // refusals add none.
  EXPECT_EQ(daemonLines("<info>", "Not valid key!  Varhok_dac_access_control_modify"), 6u);
}

TEST_F(RuleSwitchTest, ARefusedCallerChangesNothingRunsNothingAndSendsNothing) {
  // The mode is off, so zatuser1 is refused for any key or alias.
  setRules(kE + kAC);
  for (const auto& [key, status] : std::vector<std::pair<std::string, bool>>{
           {kACKey, false}, {kNFAlias, true}, {kACAlias, true}}) {
    expectServiceError(setRule(kZatUser1.who(), key, status), "user have no permission zatuser1");
  }
  EXPECT_EQ(rules(), kE + kAC);
  EXPECT_TRUE(runs("augenrules").empty());
  EXPECT_EQ(signalsSinceLastCheck(), std::vector<json>{});
}

TEST_F(RuleSwitchTest, SwitchingOnByAliasWritesReloadsAndSignalsTheAlias) {
  auto r = setRule(Who::root(), kNFAlias, true);
  ASSERT_TRUE(r.ok) << describe(r);
  // The file starts with kE and gets the new-file block, whose exact length is pinned. Exactly one
  // reload runs, with --load and the null device for its streams.
  EXPECT_EQ(r.reply, json::array({true}));
  EXPECT_EQ(rules(), kE + kNF);
  EXPECT_EQ(rules()->size(), 533u);
  auto reloads = doubles().invocations("augenrules");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0].argv, std::vector<std::string>{"--load"});
  EXPECT_EQ(reloads[0].stdinPath, "/dev/null");
  EXPECT_EQ(reloads[0].stdoutPath, "/dev/null");
  EXPECT_EQ(reloads[0].stderrPath, "/dev/null");

  auto s = listener_->waitForSignal("RuleStatusChanged", within());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sender, daemonName());
  EXPECT_EQ(s->path, kDacPath);
  EXPECT_EQ(s->signature, "sb");
  // The signal carries the alias as given, not the canonical key.
  EXPECT_EQ(s->body, json::array({kNFAlias, true}));

  // GetRule reads the same state through the key, and reads the other group through its alias.
  auto got = getRule(kNFKey);
  EXPECT_EQ(got.reply, json::array({true})) << describe(got);
  got = getRule(kACAlias);
  EXPECT_EQ(got.reply, json::array({false})) << describe(got);
}

TEST_F(RuleSwitchTest, AFailedReloadUndoesOnlyWhatTheCallChanged) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::string key;
    bool status;
    DoubleBehaviour reload;
    std::optional<std::string> after;
    std::string error;  // empty: success
  } cases[] = {
      {"already set, reload fine", kE + kAC, kACAlias, true, {}, kE + kAC, ""},
      {"already set, reload fails", kE + kAC, kACAlias, true, {.exitCode = 1}, kE + kAC, "exit status 1"},
      {"already absent, reload fails", kE, kNFKey, false, {.exitCode = 2}, kE, "exit status 2"},
      {"no file, switching off, reload fails", std::nullopt, kNFKey, false, {.exitCode = 2}, std::nullopt,
       "exit status 2"},
      {"switching on a new file, reload fails", std::nullopt, kACKey, true, {.exitCode = 1}, kE, "exit status 1"},
      {"switching on, reload killed", kE + kNF, kACAlias, true, {.signal = "TERM"}, kE + kNF, "signal: terminated"},
      // The undo appends the block again, after the other group.
      {"switching off, reload fails", kE + kNF + kAC, kNFAlias, false, {.exitCode = 1}, kE + kAC + kNF,
       "exit status 1"},
      {"switching off, reload fine", kE + kNF + kAC, kNFAlias, false, {}, kE + kAC, ""},
  };
  // Every call reloads once, even when the file does not change. A failed reload restores the file
  // as it was, or leaves no file if none was there. The swap file never remains, and only a
  // successful call sends a signal, with the key as passed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setRules(c.before);
    doubles().set("augenrules", c.reload);
    size_t reloadsBefore = runs("augenrules").size();
    auto r = setRule(Who::root(), c.key, c.status);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << describe(r);
      EXPECT_EQ(r.reply, json::array({true}));
    } else {
      expectServiceError(r, c.error);
    }
    EXPECT_EQ(rules(), c.after);
    EXPECT_EQ(runs("augenrules").size(), reloadsBefore + 1);
    EXPECT_FALSE(fs::exists(env_->rulesDir() / "varhok_dac.rules.swap"));
    auto sent = signalsSinceLastCheck();
    if (c.error.empty()) {
      EXPECT_EQ(sent, std::vector<json>{json::array({c.key, c.status})});
    } else {
      EXPECT_EQ(sent, std::vector<json>{});
    }
  }
}

TEST_F(RuleSwitchTest, AFileFailureIsPassedOnAndNothingIsReloaded) {
  // The rules path is made a directory, so opening it fails and the error text is passed on
  // unchanged.
  fs::create_directory(env_->rulesFile());
  expectServiceError(setRule(Who::root(), kACKey, true),
                     "open /etc/audit/rules.d/varhok_dac.rules: is a directory");
  fs::remove(env_->rulesFile());

  setRules(kE + kAC);
  // The daemon writes through the swap file, as its error text shows. When that fails, the
  // original file stays as it was and nothing is reloaded.
  fs::create_directory(env_->rulesDir() / "varhok_dac.rules.swap");
  expectServiceError(setRule(Who::root(), kACAlias, false),
                     "open /etc/audit/rules.d/varhok_dac.rules.swap: is a directory");
  EXPECT_EQ(rules(), kE + kAC);
  EXPECT_TRUE(runs("augenrules").empty());
  // Removed before the marker call, so the marker's write can succeed.
  fs::remove(env_->rulesDir() / "varhok_dac.rules.swap");
  EXPECT_EQ(signalsSinceLastCheck(), std::vector<json>{});
}

// Many callers toggle one group at once; the reload is held until all are
// in, so their changes queue up on one another.
TEST_F(RuleSwitchTest, ConcurrentSwitchesLeaveAWellFormedFileAndSignalsInFileOrder) {
  // Every third call uses the alias, and even-numbered calls switch on, so both names and both
  // states interleave.
  constexpr int kCalls = 200;
  doubles().set("augenrules", {.hold = true});
  std::vector<PendingCall> calls;
  calls.reserve(kCalls);
  // Each caller process also holds the control pipes of those started
  // before it, so they are let go newest first, on every way out.
  struct NewestFirst {
    std::vector<PendingCall>& calls;
    // Runs on every exit, including an early ASSERT return.
    ~NewestFirst() {
      while (!calls.empty()) calls.pop_back();
    }
  } letGo{calls};
  for (int i = 0; i < kCalls; ++i) {
    const std::string& key = i % 3 == 0 ? kACAlias : kACKey;
    MethodCall m = dacCall("SetRule", "sb", {key, i % 2 == 0});
    // The calls are answered one reload after another, so each gets a long timeout.
    m.timeout = std::chrono::seconds(120);  // they are answered one reload after another
    auto p = startCall(Who::root(), env_->bus().address(), m);
    ASSERT_TRUE(p) << i << ": " << p.error();
    calls.push_back(std::move(*p));
  }
  // One reload is running while the others wait for it.
  ASSERT_TRUE(doubles().waitForInvocations("augenrules", 1, within()));
  doubles().release("augenrules");

  int answered = 0;
  for (auto& c : calls) {
    auto r = c.result(within(std::chrono::seconds(120)));
    ASSERT_TRUE(r) << "no answer for " << c.uniqueName();
    EXPECT_TRUE(r->ok) << describe(*r);
    answered += r->ok;
  }
  EXPECT_EQ(answered, kCalls);
  // One reload per call, 200 in all.
  EXPECT_EQ(runs("augenrules").size(), static_cast<size_t>(kCalls));

  auto text = rules();
  ASSERT_TRUE(text);
  // The file ends in one of the two well-formed states: the group off or on exactly once, never a
  // partial or doubled block.
  EXPECT_TRUE(*text == kE || *text == kE + kAC) << "size " << text->size();
  EXPECT_FALSE(fs::exists(env_->rulesDir() / "varhok_dac.rules.swap"));

  // The last signal tells the state that the file holds.
  std::vector<Signal> sent;
  // Collects signals until all 200 have come. Exactly that many must arrive, and the last one must
  // match the file's final state.
  ASSERT_TRUE(pollUntil(within(), [&] {
    for (auto& s : listener_->takeSignals()) sent.push_back(std::move(s));
    return sent.size() >= static_cast<size_t>(kCalls);
  })) << sent.size();
  EXPECT_EQ(sent.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(sent.back().body[1].get<bool>(), *text == kE + kAC);

  // GetRule agrees with the file.
  auto now = getRule(kACAlias);
  EXPECT_EQ(now.reply, json::array({*text == kE + kAC})) << describe(now);

}

}  // namespace
}  // namespace zat::test
