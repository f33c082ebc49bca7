/*
 * Sets up, for each test, a private test bus whose policy lets kServiceName be owned and sent to,
 * an in-process service holding that name, and a separate client connection that reaches it from
 * outside as any caller would. SetUp must succeed before any helper is used, since every call and
 * signal helper goes through client_ to kServiceName. The Properties and Introspect helpers wrap
 * the standard interfaces' calls. The signal helpers rely on watchPropertiesChanged having added
 * match rules first. runTool and isInAnyOrder are free helpers for running outside programs and
 * checking output whose order is not fixed.
 */
#include "service_fixture.h"

#include <algorithm>

#include "temp_dir.h"

namespace zat::test {

namespace {
// The marker is sent only by signalsBeforeMarker and is let through to the client only by the
// second match rule in watchPropertiesChanged.
constexpr const char* kMarkerPath = "/zat_test_marker";
constexpr const char* kMarkerInterface = "org.varhok.DbusutilTest.Marker";
}  // namespace

// The bus comes first because both connections need its address, and the name is taken before the
// client opens. A failed ASSERT returns from SetUp early, so later members stay empty and the test
// body is not run.
void ServiceFixture::SetUp() {
  auto bus = TestBus::start(policyOwnAndSend(kServiceName));
  ASSERT_TRUE(bus) << bus.error();
  bus_ = std::move(*bus);
  auto conn = dbusutil::Connection::OpenAddress(bus_->address());
  ASSERT_TRUE(conn) << conn.error().Text();
  service_ = dbusutil::Service::NewService(std::move(*conn));
  auto named = service_->RequestName(kServiceName);
  ASSERT_TRUE(named) << named.error().Text();
  auto client = Connection::open(bus_->address());
  ASSERT_TRUE(client) << client.error();
  client_.emplace(std::move(*client));
}

// Releases in reverse order of SetUp, so the bus outlives both connections made on it.
void ServiceFixture::TearDown() {
  client_.reset();
  service_.reset();
  bus_.reset();
}

void ServiceFixture::exportAt(const std::string& path, std::vector<std::shared_ptr<dbusutil::Implementer>> values) {
  auto r = service_->Export(path, std::move(values));
  ASSERT_TRUE(r) << r.error().Text();
}

CallResult ServiceFixture::callService(const std::string& path, const std::string& interface,
                                       const std::string& member, const std::string& signature,
                                       std::vector<nlohmann::json> args) {
  return client_->call(MethodCall{kServiceName, path, interface, member, signature, std::move(args)});
}

CallResult ServiceFixture::get(const std::string& path, const std::string& interface, const std::string& name) {
  return callService(path, "org.freedesktop.DBus.Properties", "Get", "ss", {interface, name});
}

CallResult ServiceFixture::getAll(const std::string& path, const std::string& interface) {
  return callService(path, "org.freedesktop.DBus.Properties", "GetAll", "s", {interface});
}

CallResult ServiceFixture::set(const std::string& path, const std::string& interface, const std::string& name,
                               const std::string& signature, nlohmann::json value) {
  // The third Set argument is a variant, passed as an object naming its signature, e.g. set(p, i,
  // "Count", "i", 5) sends {"sig":"i","value":5}.
  return callService(path, "org.freedesktop.DBus.Properties", "Set", "ssv",
                     {interface, name, nlohmann::json{{"sig", signature}, {"value", std::move(value)}}});
}

std::string ServiceFixture::introspect(const std::string& path) {
  auto r = callService(path, "org.freedesktop.DBus.Introspectable", "Introspect");
  EXPECT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
  // Any failure or a reply that is not a single string gives "", so callers can compare the result
  // without checking first.
  if (!r.ok || r.replySignature != "s") return "";
  return r.reply.at(0).get<std::string>();
}

void ServiceFixture::watchPropertiesChanged() {
  // The first rule admits only PropertiesChanged from the service's name. The second admits the
  // marker from any sender; without it, signalsBeforeMarker would wait until its deadline.
  auto r = client_->addMatch("type='signal',sender='" + std::string(kServiceName) +
                             "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'");
  ASSERT_TRUE(r) << r.error();
  r = client_->addMatch("type='signal',interface='" + std::string(kMarkerInterface) + "'");
  ASSERT_TRUE(r) << r.error();
}

std::optional<Signal> ServiceFixture::nextPropertiesChanged(Deadline deadline) {
  return client_->waitForSignal("PropertiesChanged", deadline);
}

std::vector<Signal> ServiceFixture::signalsBeforeMarker() {
  // The marker goes out on the same service connection as the signals under test, so its arrival
  // bounds what came before it. takeSignals then drains whatever the client has queued.
  auto sent = service_->Conn()->EmitSignal(kMarkerPath, kMarkerInterface, "Marker", {});
  EXPECT_TRUE(sent) << sent.error().Text();
  auto marker = client_->waitForSignal("Marker", within());
  EXPECT_TRUE(marker) << "the marker signal did not arrive";
  std::vector<Signal> before;
  for (auto& s : client_->takeSignals()) before.push_back(std::move(s));
  return before;
}

ToolRun runTool(const std::vector<std::string>& argv, Deadline deadline) {
  TempDir dir("zat-tool");
  SpawnRequest req;
  req.argv = argv;
  // A fixed PATH and locale keep the tool's output independent of the test runner's environment.
  req.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  req.stdoutFile = dir / "out";
  req.stderrFile = dir / "err";
  ToolRun run;
  auto pid = spawnProcess(req);
  if (!pid) {
    run.err = pid.error();
    return run;
  }
  // An empty status means the deadline passed, so the process is stopped with a one-second
  // allowance. Its output files are still read before the TempDir is removed.
  run.status = reapBy(*pid, deadline);
  if (!run.status) stopProcess(*pid, std::chrono::seconds(1));
  run.out = readText(dir / "out");
  run.err = readText(dir / "err");
  return run;
}

bool isInAnyOrder(const std::string& text, const std::string& head, std::vector<std::string> items,
                  const std::string& tail) {
  // Sorting first lets next_permutation visit each distinct ordering once, e.g. {"b","a"} becomes
  // {"a","b"}, and head+"ab"+tail then head+"ba"+tail are tried. The cost grows as n!.
  std::sort(items.begin(), items.end());
  do {
    std::string candidate = head;
    for (const auto& i : items) candidate += i;
    candidate += tail;
    if (candidate == text) return true;
  } while (std::next_permutation(items.begin(), items.end()));
  return false;
}

}  // namespace zat::test
