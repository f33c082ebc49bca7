// Thousands of generated calls to the real daemon from root and from other
// users: every method and standard interface, wrong signatures, empty, huge
// and odd strings, unknown objects, interfaces and members, calls that want
// no reply. The daemon runs with the security-enhancement stand-in, command
// doubles and a private /tmp. Afterwards it must still answer, hold no more
// descriptors than before, have left the rules file exactly as the
// successful changes made it, and have created nothing outside the test's
// own directories. The sequence is fixed by its seed.
// Object paths and interface names that are not valid never reach the
// daemon in a message's header: the bus daemon refuses such a message and
// drops its sender. They reach it as text, so they appear as the interface
// and property names of the Properties calls.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch_caller.h"
#include "bus_message_json.h"
#include "dac_environment.h"
#include "private_tmp_daemon.h"
#include "src/dac_audit/rule_keys.h"
#include "temp_dir.h"
#include "test_users.h"

namespace zat::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kSeed = 0x5eed0fca11e75ULL;
constexpr size_t kCallsPerPhase = 1200;
// Every name the generator makes up carries this, so that a file it names
// can be searched for anywhere.
constexpr const char* kMarker = "zfz";
constexpr const char* kServiceError = "org.varhok.Audit1.DAC";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

const std::string kAccessKey(dac_audit::kAccessControlKey);
const std::string kNewFileKey(dac_audit::kNewFileKey);
const std::vector<std::string> kValidKeys = {kAccessKey, std::string(dac_audit::kAccessControlAlias), kNewFileKey,
                                             std::string(dac_audit::kNewFileAlias)};

// SplitMix64: the same sequence with every compiler and library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool percent(unsigned p) { return below(100) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  uint64_t state_;
};

// The rules file as the successful changes must leave it: the daemon's own
// rules, applied to the text the test expects.
struct RulesModel {
  std::string content;

  static std::string_view blockOf(const std::string& key) { return dac_audit::BlockOf(*dac_audit::GroupOfKey(key)); }
  bool isSet(const std::string& key) const {
    return content.find("-e 1") != std::string::npos && content.find(blockOf(key)) != std::string::npos;
  }
  void apply(const std::string& key, bool status) {
    if (status == isSet(key)) return;
    const std::string block(blockOf(key));
    if (status) {
      if (content.find("-e 1") == std::string::npos) content += dac_audit::kEnableLine;
      content += block;
      return;
    }
    for (size_t at; (at = content.find(block)) != std::string::npos;) content.erase(at, block.size());
  }
};

struct Phase {
  const char* name;
  const char* seStatus;  // "open" turns the security-enhancement mode on
  Who authorized;        // the one caller allowed to change settings
  int reloadExit;        // of the augenrules double; non-zero makes SetRule roll back
};

enum class Expect {
  Anything,       // any answer the bus or the daemon may give, but an answer
  Ok,
  FilterKeys,     // the two canonical keys
  Introspection,  // a document
  InvalidArgs,
  NotValidKey,
  CallerRefused,
  OkOrServiceError,
  Model,  // exactly `model`
};

struct FuzzCall {
  Who who;
  MethodCall call;
  Expect expect = Expect::Anything;
  CallResult model;
  std::string createdFile;  // for a plain export that must succeed: the file, as the test sees it
};

class Generator {
 public:
  // `scratch`: the test's destination directory, root's own; the daemon
  // works in scratch/w/d and sees the test's private directory as /tmp.
  Generator(uint64_t seed, fs::path scratch) : rng_(seed), scratch_(std::move(scratch)) {}

  // The calls of one phase, the model advanced by its successful changes.
  std::vector<FuzzCall> phase(const Phase& p, size_t count, RulesModel& model) {
    std::vector<FuzzCall> out;
    out.reserve(count);
    const std::vector<Who> callers = {Who::root(), kZatUser1.who(), kZatUser2.who(), kZatGhost.who()};
    for (size_t i = 0; i < count; ++i) {
      FuzzCall c;
      c.who = rng_.pick(callers);
      const bool authorized = c.who.uid == p.authorized.uid;
      const size_t kind = rng_.below(100);
      if (kind < 20) {
        setRule(c, p, authorized, model);
      } else if (kind < 32) {
        getRule(c);
      } else if (kind < 40) {
        getFilterKeys(c);
      } else if (kind < 47) {
        enable(c, authorized);
      } else if (kind < 65) {
        exportLog(c, authorized);
      } else if (kind < 80) {
        standard(c);
      } else {
        odd(c);
      }
      // Some calls want no answer at all; a change must be answered to be modelled.
      if (c.expect != Expect::Model && rng_.percent(5)) {
        c.call.noReply = true;
        c.createdFile.clear();
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  // Text that is nobody's key and no path the daemon could write outside
  // the test's directories.
  std::string oddText() {
    if (rng_.percent(1)) return std::string(kMarker) + std::string(1 << 20, 'z');  // 1 MiB
    static const std::vector<std::string> pool = {
        "", " ", ".", "..", "-rf", "--help", "-k", "-ts", "\n", "a\nb", "\t", "规则", "新建文件 ",
        "自主访问控制权限修改x", "VARHOK_DAC_ACCESS_CONTROL_MODIFY", "varhok_dac_access_control_modify ", "%s%n%x",
        "$(reboot)", "`id`", "*", "[", "\\", "/", "//", "/etc/passwd", "/nonexistent-zfz/x", "../zfz-rel",
        "' OR '1'='1", "\xF0\x9F\x98\x80", std::string(4096, 'a'), "1 -2", "2024-01-01 -x"};
    return rng_.pick(pool);
  }

 private:
  std::string key() { return rng_.percent(50) ? rng_.pick(kValidKeys) : oddText(); }
  std::string fresh() { return std::string(kMarker) + "-" + std::to_string(serial_++); }

  // One of the signatures a confused or hostile caller might send instead.
  std::string oddSignature(const std::string& right) {
    static const std::vector<std::string> pool = {"",  "s",       "b",        "sb",  "bs",    "ss",   "sss",
                                                  "i", "as",      "a{sv}",    "v",   "o",     "g",    "(ss)",
                                                  "ay", "sssssss", "ssssssss", "ssssssb", "u", "x", "d"};
    std::string s;
    do s = rng_.pick(pool);
    while (s == right);
    return s;
  }

  json valueOf(const std::string& type) {
    switch (type[0]) {
      case 's':
        return oddText();
      case 'b':
        return rng_.percent(50);
      case 'o':
        return rng_.pick(std::vector<std::string>{"/", "/org/varhok/Audit1/DAC", "/zfz/x"});
      case 'g':
        return rng_.pick(std::vector<std::string>{"", "s", "a{sv}"});
      case 'i':
        return static_cast<int32_t>(rng_.next());
      case 'u':
        return static_cast<uint32_t>(rng_.next());
      case 'x':
        return static_cast<int64_t>(rng_.next());
      case 'd':
        return -1.5e300;
      case 'h':
        return 0;  // the caller's standard input, passed as a descriptor
      case 'v': {
        // A descriptor inside a variant too: the daemon must not keep it.
        if (rng_.percent(20)) return json{{"sig", "h"}, {"value", 0}};
        return json{{"sig", "s"}, {"value", oddText()}};
      }
      case '(':
        return json::array({oddText(), oddText()});
      case 'a':
        if (type == "a{sv}") return json{{oddText(), {{"sig", "b"}, {"value", true}}}};
        if (type == "ay") return json::array({0, 255, 10});
        return json::array({oddText(), oddText()});
    }
    return nullptr;
  }

  std::vector<json> valuesOf(const std::string& signature) {
    std::vector<json> out;
    for (const auto& t : splitSignature(signature)) out.push_back(valueOf(t));
    return out;
  }

  MethodCall dac(const std::string& member, const std::string& signature, std::vector<json> args) {
    MethodCall m = dacCall(member, signature, std::move(args));
    m.timeout = std::chrono::seconds(60);
    return m;
  }

  // A wrong signature for a method of the daemon's interface; InvalidArgs.
  bool wrongSignature(FuzzCall& c, const std::string& member, const std::string& right) {
    if (!rng_.percent(15)) return false;
    const std::string sig = oddSignature(right);
    c.call = dac(member, sig, valuesOf(sig));
    c.expect = Expect::InvalidArgs;
    return true;
  }

  void setRule(FuzzCall& c, const Phase& p, bool authorized, RulesModel& model) {
    if (wrongSignature(c, "SetRule", "sb")) return;
    const std::string k = key();
    bool status = rng_.percent(50);
    // While reloads fail, most requests ask for a change, so that each must
    // be undone: a change left in place would show in the file.
    if (p.reloadExit != 0 && authorized && dac_audit::IsValidKey(k) && rng_.percent(80)) status = !model.isSet(k);
    c.call = dac("SetRule", "sb", {k, status});
    if (!dac_audit::IsValidKey(k)) {
      c.expect = Expect::NotValidKey;
    } else if (!authorized) {
      c.expect = Expect::CallerRefused;
    } else {
      c.expect = Expect::Model;
      if (p.reloadExit == 0) {
        model.apply(k, status);
        c.model = CallResult{.ok = true, .reply = json::array({true}), .replySignature = "b"};
      } else {
        c.model = CallResult{.errorName = kServiceError, .errorMessage = "exit status " + std::to_string(p.reloadExit)};
      }
    }
  }

  void getRule(FuzzCall& c) {
    if (wrongSignature(c, "GetRule", "s")) return;
    const std::string k = key();
    c.call = dac("GetRule", "s", {k});
    // Its value depends on where the concurrent changes stand.
    c.expect = dac_audit::IsValidKey(k) ? Expect::Ok : Expect::NotValidKey;
  }

  void getFilterKeys(FuzzCall& c) {
    if (wrongSignature(c, "GetFilterKeys", "")) return;
    c.call = dac("GetFilterKeys", "", {});
    c.expect = Expect::FilterKeys;
  }

  void enable(FuzzCall& c, bool authorized) {
    if (wrongSignature(c, "Enable", "b")) return;
    c.call = dac("Enable", "b", {rng_.percent(50)});
    c.expect = authorized ? Expect::Ok : Expect::CallerRefused;
  }

  // Destinations only in the test's own directories, or ones that must be
  // refused: the generator never names a real directory the daemon could
  // write to.
  std::string logPath(bool* plain) {
    *plain = false;
    switch (rng_.below(10)) {
      case 0:
      case 1:
        *plain = true;
        return (scratch_ / fresh()).string();
      case 2:
        return "/tmp/" + fresh();  // the daemon's private /tmp
      case 3:
        return rng_.pick(std::vector<std::string>{"./", "../", "../../"}) + fresh();  // inside scratch
      case 4:
        return "/etc/audit/rules.d/" + fresh();  // the rules directory is the test's too
      case 5:
        return (scratch_ / fresh()).string() + "/" + fresh();  // a parent that does not exist
      case 6:
        return (scratch_ / fresh()).string() + rng_.pick(std::vector<std::string>{"\n", "规则", "-rf", " "});
      case 7:
        return rng_.pick(std::vector<std::string>{"/etc/passwd", "/etc/passwd/" + fresh(), "/", "",
                                                  "/etc/audit/rules.d/varhok_dac.rules", "/proc/self/" + fresh()});
      default:
        return oddText();
    }
  }

  void exportLog(FuzzCall& c, bool authorized) {
    if (wrongSignature(c, "ExportLog", "sssssss")) return;
    bool plain = false;
    std::string path = logPath(&plain);
    const bool benign = plain && rng_.percent(50);
    std::vector<json> args = {path};
    if (benign) {
      for (int i = 0; i < 6; ++i) args.push_back(i == 0 && rng_.percent(50) ? rng_.pick(kValidKeys) : "");
    } else {
      for (int i = 0; i < 6; ++i) args.push_back(rng_.percent(50) ? std::string() : oddText());
    }
    c.call = dac("ExportLog", "sssssss", std::move(args));
    c.expect = !authorized ? Expect::CallerRefused : Expect::OkOrServiceError;
    // Root owns the scratch directory; another administrator may not write there.
    if (authorized && benign && c.who.isRoot()) {
      c.expect = Expect::Ok;
      c.createdFile = path;
    }
  }

  void standard(FuzzCall& c) {
    static const std::vector<std::string> paths = {kDacPath, "/", "/org", "/org/varhok/Audit1",
                                                   "/org/varhok/Audit1/DAC/zfz", "/org/varhok/Audit1/DACX"};
    const std::string path = rng_.percent(60) ? std::string(kDacPath) : rng_.pick(paths);
    MethodCall m;
    m.destination = kDacBusName;
    m.path = path;
    m.timeout = std::chrono::seconds(60);
    c.expect = Expect::Anything;
    switch (rng_.below(6)) {
      case 0:
        m.interface = "org.freedesktop.DBus.Introspectable";
        m.member = "Introspect";
        if (path == kDacPath) c.expect = Expect::Introspection;
        break;
      case 1:
        m.interface = "org.freedesktop.DBus.Properties";
        m.member = "Get";
        m.signature = "ss";
        m.args = {rng_.percent(50) ? std::string(kDacInterface) : oddText(), oddText()};
        break;
      case 2:
        m.interface = "org.freedesktop.DBus.Properties";
        m.member = "GetAll";
        m.signature = "s";
        m.args = {rng_.percent(50) ? std::string(kDacInterface) : oddText()};
        if (path == kDacPath && m.args[0] == kDacInterface) c.expect = Expect::Ok;
        break;
      case 3:
        m.interface = "org.freedesktop.DBus.Properties";
        m.member = "Set";
        m.signature = "ssv";
        m.args = {rng_.percent(50) ? std::string(kDacInterface) : oddText(), oddText(), valueOf("v")};
        break;
      case 4:
        m.interface = "org.freedesktop.DBus.Peer";
        m.member = rng_.percent(50) ? "Ping" : "GetMachineId";
        c.expect = Expect::Ok;
        break;
      default:
        m.interface = rng_.pick(std::vector<std::string>{"org.freedesktop.DBus.Properties",
                                                         "org.freedesktop.DBus.Introspectable"});
        m.member = rng_.pick(std::vector<std::string>{"NoSuchMember", "Introspect", "Get"});
        m.signature = oddSignature("-");
        m.args = valuesOf(m.signature);
        break;
    }
    c.call = std::move(m);
  }

  // Anything at all: objects, interfaces and members that may or may not
  // exist, with whatever arguments. Valid keys never occur here, so no
  // change of the rules file can slip through.
  void odd(FuzzCall& c) {
    static const std::vector<std::string> paths = {kDacPath, "/", "/org", "/org/varhok/Audit1/DAC/zfz",
                                                   "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p"};
    static const std::vector<std::string> interfaces = {
        kDacInterface, "", "org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Properties",
        "org.freedesktop.DBus.Peer", "org.varhok.Audit1.DAC.X", "org.varhok.Audit1", "a.b"};
    static const std::vector<std::string> members = {
        "Enable", "GetRule", "SetRule", "ExportLog", "GetFilterKeys", "GetInterfaceName", "Introspect",
        "Get", "GetAll", "Set", "Ping", "GetMachineId", "RuleStatusChanged", "NoSuch"};
    MethodCall m;
    m.destination = kDacBusName;
    m.path = rng_.pick(paths);
    m.interface = rng_.pick(interfaces);
    m.member = rng_.pick(members);
    m.signature = rng_.percent(10) ? "h" : oddSignature("-");
    m.args = valuesOf(m.signature);
    m.timeout = std::chrono::seconds(60);
    c.call = std::move(m);
    c.expect = Expect::Anything;
  }

  Rng rng_;
  fs::path scratch_;
  uint64_t serial_ = 0;
};

// Error names a caller may meet: the daemon's own, the standard ones for
// calls that do not fit, and the bus daemon's refusal of what its policy
// does not let through.
bool knownError(const std::string& name) {
  static const std::set<std::string> names = {kServiceError,
                                              kInvalidArgs,
                                              "org.freedesktop.DBus.Error.UnknownMethod",
                                              "org.freedesktop.DBus.Error.UnknownInterface",
                                              "org.freedesktop.DBus.Error.UnknownObject",
                                              "org.freedesktop.DBus.Error.AccessDenied",
                                              "org.freedesktop.DBus.Properties.Error.InterfaceNotFound",
                                              "org.freedesktop.DBus.Properties.Error.PropertyNotFound",
                                              "org.freedesktop.DBus.Properties.Error.InvalidArg"};
  return names.contains(name);
}

std::string describe(const FuzzCall& c, const CallResult& r) {
  std::string args = json(c.call.args).dump();
  if (args.size() > 300) args = args.substr(0, 300) + "...";
  return "uid " + std::to_string(c.who.uid) + " " + c.call.path + " " + c.call.interface + "." + c.call.member + "(" +
         c.call.signature + ") " + args + " -> " + json(r).dump().substr(0, 400);
}

// Why the answer does not fit what was expected, or nothing.
std::optional<std::string> mismatch(const FuzzCall& c, const CallResult& r) {
  if (c.call.noReply) return r.ok ? std::nullopt : std::optional<std::string>("could not be sent");
  if (!r.ok && !knownError(r.errorName)) return "unexpected error " + r.errorName;
  const bool serviceError = !r.ok && r.errorName == kServiceError;
  switch (c.expect) {
    case Expect::Anything:
      return std::nullopt;
    case Expect::Ok:
      return r.ok ? std::nullopt : std::optional<std::string>("should succeed");
    case Expect::FilterKeys:
      return r.ok && r.reply == json::array({json::array({kAccessKey, kNewFileKey})})
                 ? std::nullopt
                 : std::optional<std::string>("should list the two keys");
    case Expect::Introspection:
      return r.ok && r.reply.size() == 1 && r.reply[0].get<std::string>().find("<node") != std::string::npos
                 ? std::nullopt
                 : std::optional<std::string>("should be a document");
    case Expect::InvalidArgs:
      return r.errorName == kInvalidArgs ? std::nullopt : std::optional<std::string>("should be InvalidArgs");
    case Expect::NotValidKey:
      return serviceError && r.errorMessage == "Not valid key!" ? std::nullopt
                                                                : std::optional<std::string>("should be Not valid key!");
    case Expect::CallerRefused:
      return serviceError && (r.errorMessage.starts_with("user have no permission") ||
                              r.errorMessage.starts_with("user: unknown userid"))
                 ? std::nullopt
                 : std::optional<std::string>("should refuse the caller");
    case Expect::OkOrServiceError:
      return r.ok || serviceError ? std::nullopt : std::optional<std::string>("should succeed or fail as the service");
    case Expect::Model:
      if (r.ok != c.model.ok || (r.ok ? r.reply != c.model.reply : r.errorMessage != c.model.errorMessage))
        return "should be " + json(c.model).dump();
      return std::nullopt;
  }
  return std::nullopt;
}

// Names holding the marker directly inside `dir`.
std::vector<std::string> marked(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(kMarker) != std::string::npos) out.push_back((dir / name).string());
  }
  return out;
}

size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

class HostileCallers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = DacEnvironment::create();
    ASSERT_TRUE(env) << env.error();
    env_ = std::move(*env);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 01777), 0);  // like the real /tmp
    fs::create_directories(scratch_.path() / "w" / "d");
    model_.content = std::string(dac_audit::kEnableLine);
    ASSERT_TRUE(writeText(env_->rulesFile(), model_.content, 0640));
    // Records for every search, so that words sometimes match and grep succeeds.
    env_->doubles().set("ausearch", {.stdoutText = "type=SYSCALL key=zfz comm=\"chmod\"\nother line\n"});

    PrivateTmpDaemonOptions o = optionsWithDoubles(*env_, tmp_.path());
    o.carried.push_back(scratch_.path());
    o.workDir = scratch_.path() / "w" / "d";
    auto d = startDaemonWithPrivateTmp(std::move(o));
    ASSERT_TRUE(d) << d.error();
    daemon_ = std::move(*d);
  }

  // Runs the calls of one phase: the modelled changes one at a time on one
  // connection, everything else pipelined from one connection per caller.
  void runPhase(const std::vector<FuzzCall>& calls) {
    std::map<std::pair<uid_t, bool>, std::vector<size_t>> lanes;
    for (size_t i = 0; i < calls.size(); ++i) lanes[{calls[i].who.uid, calls[i].expect == Expect::Model}].push_back(i);
    std::vector<std::pair<std::vector<size_t>, Batch>> running;
    for (auto& [lane, indices] : lanes) {
      std::vector<MethodCall> batch;
      for (size_t i : indices) batch.push_back(calls[i].call);
      auto b = Batch::start(calls[indices.front()].who, env_->bus().address(), std::move(batch), lane.second ? 1 : 8);
      ASSERT_TRUE(b) << b.error();
      running.emplace_back(indices, std::move(*b));
    }
    size_t failures = 0;
    for (auto& [indices, batch] : running) {
      auto results = batch.results(within(std::chrono::seconds(120)));
      for (size_t k = 0; k < indices.size(); ++k) {
        const FuzzCall& c = calls[indices[k]];
        if (auto why = mismatch(c, results[k]); why && ++failures <= 10)
          ADD_FAILURE() << "call " << indices[k] << " " << *why << ": " << describe(c, results[k]);
      }
    }
    EXPECT_EQ(failures, 0u);
  }

  std::unique_ptr<DacEnvironment> env_;
  TempDir tmp_{"zat-hostile-tmp"};
  TempDir scratch_{"zat-hostile-out"};
  std::unique_ptr<DaemonProcess> daemon_;
  RulesModel model_;
};

TEST_F(HostileCallers, LeaveTheDaemonAnsweringWithItsFilesAsTheSuccessfulChangesMadeThem) {
  // A first refused change: the logger loads what its error lines need
  // once, so the descriptors counted from here on are the daemon's steady set.
  auto warm = env_->callDac(kZatUser1.who(), "SetRule", "sb", {kAccessKey, true});
  ASSERT_EQ(warm.errorName, kServiceError) << warm.errorMessage;
  const size_t descriptorsBefore = openDescriptors(daemon_->pid());

  const std::vector<Phase> phases = {
      {"mode off, root changes", "close", Who::root(), 0},
      {"mode on, an administrator login changes", "open", kZatUser1.who(), 0},
      {"mode off, every reload fails", "close", Who::root(), 3},
  };
  auto& se = env_->securityEnhance();
  se.mapUser(kZatUser1.name, "audadm_u");
  Generator gen(kSeed, scratch_.path());
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    se.setStatus(p.seStatus);
    if (p.reloadExit != 0) {
      env_->doubles().set("augenrules", {.exitCode = p.reloadExit});
    } else {
      env_->doubles().reset("augenrules");
    }
    const auto calls = gen.phase(p, kCallsPerPhase, model_);
    ASSERT_NO_FATAL_FAILURE(runPhase(calls));

    EXPECT_EQ(readText(env_->rulesFile()), model_.content);
    EXPECT_FALSE(fs::exists(env_->rulesDir() / "varhok_dac.rules.swap"));
    EXPECT_TRUE(namesWithPrefix(tmp_.path(), ".zat_dac_audt").empty()) << "an intermediate file was left";
    for (const auto& c : calls) {
      if (!c.createdFile.empty()) {
        EXPECT_TRUE(fs::exists(c.createdFile)) << "export to " << c.createdFile << " missing";
      }
    }
    ASSERT_TRUE(daemon_->running()) << daemon_->describe();
  }

  // Still answering, holding nothing more than before.
  auto keys = env_->callDac(Who::root(), "GetFilterKeys");
  ASSERT_TRUE(keys.ok) << keys.errorName << ": " << keys.errorMessage;
  EXPECT_EQ(keys.reply, json::array({json::array({kAccessKey, kNewFileKey})}));
  EXPECT_TRUE(pollUntil(within(std::chrono::seconds(5)),
                        [&] { return openDescriptors(daemon_->pid()) <= descriptorsBefore; }))
      << openDescriptors(daemon_->pid()) << " descriptors open, " << descriptorsBefore << " before";
  EXPECT_EQ(daemon_->stderrText().find("Sanitizer"), std::string::npos) << daemon_->stderrText();

  // Nothing named by a call exists outside the test's own directories.
  std::vector<std::string> outside;
  for (const fs::path& dir : {fs::path("/"), fs::path("/etc"), fs::path("/tmp"), fs::path("/var/tmp"),
                             fs::path("/root"), fs::path("/etc/audit"), fs::current_path()}) {
    auto found = marked(dir);
    outside.insert(outside.end(), found.begin(), found.end());
  }
  EXPECT_TRUE(outside.empty()) << "created outside: " << json(outside).dump();
}

}  // namespace
}  // namespace zat::test
