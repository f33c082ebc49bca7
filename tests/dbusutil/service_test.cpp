// The bus service core, served in-process on a private bus and called from
// outside by callers of other processes: registry errors, dispatch errors,
// replies, concurrency, bus-daemon queries, names, waiting and quitting.
#include "dbusutil/service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "caller.h"
#include "connection.h"
#include "test_bus.h"
#include "test_users.h"

namespace zat::test {
namespace {

using dbusutil::BusError;
using dbusutil::CallerName;
using dbusutil::CallMessage;

// The service requests this name in SetUp, and the bus policy allows owning and sending to it.
constexpr const char* kName = "org.zat.Test";
constexpr const char* kIface = "org.zat.Test.Sample";

// Shared between a test and the object it exports.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// DescribeType maps operations to members. Fast is marked for the bus thread, and the Method
// entries name arguments. Per the dispatch test, Plain (no BusError result) and GetInterfaceName
// are not callable as methods.
class Sample : public dbusutil::Exported<Sample> {
 public:
  explicit Sample(std::string iface = kIface) : iface_(std::move(iface)) {}
  std::string GetInterfaceName() const override { return iface_; }

  static dbusutil::TypeDescription DescribeType() {
    return dbusutil::Describe<Sample>("Sample")
        .Op("Echo", &Sample::Echo)
        .Op("Fail", &Sample::Fail)
        .Op("Who", &Sample::Who)
        .Op("Slow", &Sample::Slow)
        .Op("Fast", &Sample::Fast, dbusutil::Dispatch::BusThread)
        .Op("Note", &Sample::Note)
        .Op("Plain", &Sample::Plain)
        .Op("Throws", &Sample::Throws)
        .Method("Echo", "text, number", "text, number")
        .Method("Who", "", "sender, member")
        .Method("Slow", "", "value")
        .Method("Fast", "", "value");
  }

  // A nullopt BusError means success, so Echo("x", 1) replies ["x", 1].
  std::tuple<std::string, int32_t, BusError> Echo(std::string s, int32_t n) { return {s, n, std::nullopt}; }
  // The error's name is sent as given and the extra values become its body: signature "si", body
  // ["first", 7].
  BusError Fail() { return dbusutil::MakeBusError("org.zat.Test.Error.Custom", std::string("first"), int32_t{7}); }
  // CallerName and CallMessage are supplied by the framework rather than from the message body, so
  // the call signature is "" and the reply is the caller's unique name and "Who".
  std::tuple<std::string, std::string, BusError> Who(CallerName caller, CallMessage msg) {
    return {caller.value, msg.member, std::nullopt};
  }
  // Counts its start so the test can tell when it is blocking. wait_for caps the wait at 30 s if
  // the gate is never opened.
  std::tuple<int32_t, BusError> Slow() {
    slowStarted.fetch_add(1);
    gate.opened.wait_for(std::chrono::seconds(30));
    return {1, std::nullopt};
  }
  std::tuple<int32_t, BusError> Fast() { return {2, std::nullopt}; }
  BusError Note() {
    notes.fetch_add(1);
    return std::nullopt;
  }
  int Plain() { return 3; }
  BusError Throws() { throw std::runtime_error("boom"); }

  Gate gate;
  std::atomic<int> slowStarted{0};
  std::atomic<int> notes{0};

 private:
  std::string iface_;
};

// Unlike ServiceFixture, there is no client here; each call goes through call() as the given Who.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = TestBus::start(policyOwnAndSend(kName));
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    auto conn = dbusutil::Connection::OpenAddress(bus_->address());
    ASSERT_TRUE(conn) << conn.error().Text();
    service_ = dbusutil::Service::NewService(std::move(*conn));
    ASSERT_TRUE(service_->RequestName(kName).has_value());
  }
  void TearDown() override {
    // Opens the gate so any Slow still blocked returns at once instead of after 30 s.
    if (sample_) sample_->gate.open.set_value();
  }

  // Kept in sample_ so TearDown can open its gate.
  std::shared_ptr<Sample> exportSample(const std::string& path = "/org/zat/Test") {
    sample_ = std::make_shared<Sample>();
    auto r = service_->Export(path, {sample_});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return sample_;
  }

  CallResult callAs(const Who& who, const std::string& path, const std::string& iface, const std::string& member,
                    const std::string& sig = "", std::vector<nlohmann::json> args = {}) {
    return call(who, bus_->address(), MethodCall{kName, path, iface, member, sig, std::move(args)});
  }

  std::unique_ptr<TestBus> bus_;
  std::shared_ptr<dbusutil::Service> service_;
  std::shared_ptr<Sample> sample_;
};

TEST_F(ServiceTest, RegistryOperationsFailWithTheirTexts) {
  auto a = std::make_shared<Sample>();
  auto b = std::make_shared<Sample>();
  auto other = std::make_shared<Sample>("org.zat.Test.Other");
  auto text = [](const dbusutil::Result<>& r) { return r ? std::string("ok") : r.error().Text(); };

  // Each string breaks one path rule: empty, no leading slash, trailing slash, empty element, a
  // '-' character, and only slashes.
  for (const char* bad : {"", "a", "/a/", "/a//b", "/a-b", "//"})
    EXPECT_EQ(text(service_->Export(bad, {a})), "path invalid") << bad;
  EXPECT_EQ(text(service_->Export("/x", {})), "no implementer");
  EXPECT_EQ(text(service_->Export("/x", {a, b})), "interface duplicated");
  EXPECT_EQ(text(service_->Export("/x", {nullptr})), "v is not a struct pointer");
  // The three refused exports above leave /x unregistered.
  EXPECT_FALSE(service_->GetServerObjectByPath("/x")) << "a refused export registers nothing";

  // a and other have different interfaces, so they can share /x. b then fails because /x is taken,
  // and a fails because it is already exported.
  EXPECT_EQ(text(service_->Export("/x", {a, other})), "ok");
  EXPECT_EQ(text(service_->Export("/x", {b})), "server object is exported");
  EXPECT_EQ(text(service_->Export("/y", {a})), "implementer is exported");
  EXPECT_TRUE(service_->IsExported(a));
  // Any implementer leads to the server object that holds it.
  EXPECT_EQ(service_->GetServerObject(other), service_->GetServerObjectByPath("/x"));

  auto obj = service_->GetServerObjectByPath("/x");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->Path(), "/x");
  // Once withdrawn, the object's own StopExport and the service's lookups by implementer and by
  // path each fail with their own text.
  EXPECT_EQ(text(obj->StopExport()), "ok");
  EXPECT_EQ(text(obj->StopExport()), "server object is not exported");
  EXPECT_EQ(text(service_->StopExport(a)), "server object not found");
  EXPECT_EQ(text(service_->StopExportByPath("/x")), "server object not found");
  EXPECT_FALSE(service_->IsExported(a));
  // A withdrawn object can be exported again, and "/" is a valid path.
  EXPECT_EQ(text(obj->Export()), "ok");
  EXPECT_EQ(text(service_->Export("/", {b})), "ok");
}

TEST_F(ServiceTest, DispatchErrorsUseTheStandardNames) {
  exportSample();
  const Who root = Who::root();
  struct Case {
    std::string path, iface, member, sig;
    std::vector<nlohmann::json> args;
    std::string errorName;
  };
  // The first three give the wrong argument count or order for "si", and all are InvalidArgs. An
  // unexported path answers UnknownInterface rather than an unknown-object error.
  const Case cases[] = {
      {"/org/zat/Test", kIface, "Echo", "s", {"x"}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"/org/zat/Test", kIface, "Echo", "is", {1, "x"}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"/org/zat/Test", kIface, "Echo", "sis", {"x", 1, "y"}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"/org/zat/Test", "org.zat.Nope", "Echo", "si", {"x", 1}, "org.freedesktop.DBus.Error.UnknownInterface"},
      {"/org/zat/Test", kIface, "Nope", "", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
      // Operations without a BusError result, and GetInterfaceName, are not methods.
      {"/org/zat/Test", kIface, "Plain", "", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
      {"/org/zat/Test", kIface, "GetInterfaceName", "", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
      {"/org/zat/Elsewhere", kIface, "Echo", "si", {"x", 1}, "org.freedesktop.DBus.Error.UnknownInterface"},
      // A method that fails unexpectedly still answers, and the service lives on.
      {"/org/zat/Test", kIface, "Throws", "", {}, "org.freedesktop.DBus.Error.Failed"},
  };
  for (const auto& c : cases) {
    CallResult r = callAs(root, c.path, c.iface, c.member, c.sig, c.args);
    EXPECT_FALSE(r.ok) << c.member;
    EXPECT_EQ(r.errorName, c.errorName) << c.path << " " << c.iface << "." << c.member << "(" << c.sig << ")";
  }
  // After every error case, including the throwing method, the service must still answer a good
  // call.
  CallResult ok = callAs(root, "/org/zat/Test", kIface, "Echo", "si", {"still here", 5});
  ASSERT_TRUE(ok.ok) << ok.errorName;
  EXPECT_EQ(ok.reply, nlohmann::json::array({"still here", 5}));
}

TEST_F(ServiceTest, ABusErrorIsSentWithExactlyItsNameAndBody) {
  exportSample();
  CallResult r = callAs(Who::root(), "/org/zat/Test", kIface, "Fail");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errorName, "org.zat.Test.Error.Custom");
  EXPECT_EQ(r.replySignature, "si");
  EXPECT_EQ(r.reply, nlohmann::json::array({"first", 7}));
}

TEST_F(ServiceTest, MethodsLearnTheirCallerAndMessage) {
  exportSample();
  // startCall is used to learn the caller's unique name, which Who must echo back together with
  // its own member name.
  auto pending = startCall(kZatUser1.who(), bus_->address(), MethodCall{kName, "/org/zat/Test", kIface, "Who", ""});
  ASSERT_TRUE(pending) << pending.error();
  auto r = pending->result(within());
  ASSERT_TRUE(r && r->ok) << (r ? r->errorName : "no reply");
  EXPECT_EQ(r->reply, nlohmann::json::array({pending->uniqueName(), "Who"}));
}

TEST_F(ServiceTest, PeerIsAnsweredOnEveryPath) {
  exportSample();
  // Peer.Ping must be answered on the root path and on a path with nothing exported.
  for (const char* path : {"/org/zat/Test", "/", "/nothing/here"}) {
    CallResult r = callAs(Who::root(), path, "org.freedesktop.DBus.Peer", "Ping");
    EXPECT_TRUE(r.ok) << path << ": " << r.errorName;
  }
}

TEST_F(ServiceTest, ACallThatAsksForNoReplyStillRunsTheMethod) {
  auto s = exportSample();
  MethodCall c{kName, "/org/zat/Test", kIface, "Note", ""};
  // Even with no reply requested, call() still reports ok. The method runs independently of that
  // return, so the count is polled.
  c.noReply = true;
  EXPECT_TRUE(call(Who::root(), bus_->address(), c).ok);
  EXPECT_TRUE(pollUntil(within(), [&] { return s->notes.load() == 1; }));
}

TEST_F(ServiceTest, ASlowMethodDelaysNeitherFastNorOtherWorkerMethods) {
  auto s = exportSample();
  std::vector<PendingCall> slow;
  // Four Slow calls each block a worker. Polling until all four have started ensures they really
  // hold workers before the fast calls are made.
  for (int i = 0; i < 4; ++i) {
    auto p = startCall(Who::root(), bus_->address(), MethodCall{kName, "/org/zat/Test", kIface, "Slow", ""});
    ASSERT_TRUE(p) << p.error();
    slow.push_back(std::move(*p));
  }
  ASSERT_TRUE(pollUntil(within(), [&] { return s->slowStarted.load() == 4; }));
  // Answered on the bus thread, and on further workers, while four workers block.
  EXPECT_TRUE(callAs(Who::root(), "/org/zat/Test", kIface, "Fast").ok);
  EXPECT_TRUE(callAs(Who::root(), "/org/zat/Test", kIface, "Echo", "si", {"x", 1}).ok);
  // A zero deadline checks that none of the slow calls has replied yet.
  for (auto& p : slow) EXPECT_FALSE(p.result(within(std::chrono::milliseconds(0))).has_value());
  s->gate.open.set_value();
  // Clearing sample_ keeps TearDown from setting the same promise a second time, which would
  // throw.
  sample_.reset();  // the gate is open now
  for (auto& p : slow) {
    auto r = p.result(within());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok);
  }
}

TEST_F(ServiceTest, BusDaemonQueriesAnswerForPeersAndFailForUnknownNames) {
  exportSample();
  // The pending Slow call keeps the kZatUser1 peer connected while its uid, pid and ownership are
  // queried.
  auto pending = startCall(kZatUser1.who(), bus_->address(), MethodCall{kName, "/org/zat/Test", kIface, "Slow", ""});
  ASSERT_TRUE(pending) << pending.error();
  const std::string peer = pending->uniqueName();
  auto uid = service_->GetConnUID(peer);
  ASSERT_TRUE(uid) << uid.error().Text();
  EXPECT_EQ(*uid, kZatUser1.uid);
  auto pid = service_->GetConnPID(peer);
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_GT(*pid, 0u);
  auto has = service_->NameHasOwner(peer);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  auto owner = service_->GetNameOwner(kName);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, service_->Conn()->UniqueName());

  // A unique name that no peer holds makes GetConnUID fail with some error text. NameHasOwner, by
  // contrast, answers false without failing.
  auto missing = service_->GetConnUID(":1.999999");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Text().empty());
  auto noOwner = service_->GetNameOwner("org.zat.Nobody");
  EXPECT_FALSE(noOwner);
  auto hasNot = service_->NameHasOwner("org.zat.Nobody");
  ASSERT_TRUE(hasNot);
  EXPECT_FALSE(*hasNot);
}

TEST_F(ServiceTest, RequestNameRefusesANameAlreadyOwnedWithoutQueueing) {
  auto other = dbusutil::Connection::OpenAddress(bus_->address());
  ASSERT_TRUE(other);
  auto second = dbusutil::Service::NewService(std::move(*other));
  // Neither a second service nor the owner itself can take the name while it is held. Once it is
  // released, the second service gets it.
  auto r = second->RequestName(kName);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "name org.zat.Test already taken");
  auto again = service_->RequestName(kName);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "name org.zat.Test already taken");
  EXPECT_TRUE(service_->ReleaseName(kName).has_value());
  EXPECT_TRUE(second->RequestName(kName).has_value());
}

TEST_F(ServiceTest, QuitEndsWaitAndAQuitBeforeWaitIsLost) {
  service_->Quit();  // lost: no Wait is running
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    service_->Wait();
    returned = true;
  });
  // Wait must still be blocked; Quit it once it has stored its signal.
  ASSERT_TRUE(pollUntil(within(), [&] {
    service_->Quit();
    return returned.load();
  }));
  waiter.join();
}

// Auto-quit runs in a child process so that the debug switch, read once per
// process, can be set for it alone.
std::pair<int, std::string> runAutoQuitChild(const std::string& address, const char* debugValue) {
  // The child's stderr is redirected into a pipe so the parent can read its log. Exit code 3 means
  // the connection failed. The pair is -1 with "" if the pipe cannot be made, and -1 if the child
  // did not exit normally.
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    setenv("DEBUG_DBUSUTIL", debugValue, 1);
    auto conn = dbusutil::Connection::OpenAddress(address);
    if (!conn) _exit(3);
    auto s = dbusutil::Service::NewService(std::move(*conn));
    // An idle period of 200 ms with no handler, so the first tick without calls ends Wait.
    s->SetAutoQuitHandler(std::chrono::milliseconds(200), nullptr);
    s->Wait();  // returns at the first tick without calls
    _exit(0);
  }
  close(fds[1]);
  std::string err;
  char buf[512];
  // Reads until EOF. EOF comes when the child exits, because the parent has already closed its own
  // write end.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST_F(ServiceTest, AutoQuitEndsAnIdleWaitAndLogsTicksOnlyWhenDebugIsExactlyOne) {
  // "1" must produce tick lines with the "[dbusutil]" prefix, while "true" must produce no output
  // at all, so only the exact value "1" turns logging on.
  auto [code, err] = runAutoQuitChild(bus_->address(), "1");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(err.starts_with("[dbusutil]service.cpp:")) << err;
  EXPECT_NE(err.find(": Service.Wait tick hasCall: false\n"), std::string::npos) << err;
  auto [code2, err2] = runAutoQuitChild(bus_->address(), "true");
  EXPECT_EQ(code2, 0);
  EXPECT_EQ(err2, "");
}

TEST_F(ServiceTest, IntrospectionMarksTheServiceAsHavingHadACall) {
  exportSample();
  // With calls arriving, the first tick only clears the mark; Wait goes on.
  service_->SetAutoQuitHandler(std::chrono::milliseconds(300), nullptr);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    service_->Wait();
    returned = true;
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(callAs(Who::root(), "/org/zat/Test", "org.freedesktop.DBus.Introspectable", "Introspect").ok);
    EXPECT_FALSE(returned.load());
  }
  EXPECT_TRUE(pollUntil(within(), [&] { return returned.load(); }));
  waiter.join();
}

}  // namespace
}  // namespace zat::test
