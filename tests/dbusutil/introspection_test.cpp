// Introspection documents of exported objects, byte for byte, and as the
// clients on the machine read them; method and signal descriptions.

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace zat::test {
namespace {

using dbusutil::BusError;
using dbusutil::CallerName;
using dbusutil::CallMessage;

// Every full document starts with this header. Its second line begins with a tab and a blank, and
// "<node>" follows it with no newline, so expected documents must keep these bytes exactly.
constexpr const char* kDoctype =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">";

// The service appends these three standard interfaces to every full document, after the object's
// own interfaces and before its child nodes.
constexpr const char* kStandardInterfaces =
    "<interface name=\"org.freedesktop.DBus.Introspectable\"><method name=\"Introspect\">"
    "<arg name=\"out\" type=\"s\" direction=\"out\"></arg></method></interface>"
    "<interface name=\"org.freedesktop.DBus.Properties\"><method name=\"Get\">"
    "<arg name=\"interface\" type=\"s\" direction=\"in\"></arg><arg name=\"property\" type=\"s\" direction=\"in\"></arg>"
    "<arg name=\"value\" type=\"v\" direction=\"out\"></arg></method><method name=\"GetAll\">"
    "<arg name=\"interface\" type=\"s\" direction=\"in\"></arg><arg name=\"props\" type=\"a{sv}\" direction=\"out\"></arg>"
    "</method><method name=\"Set\"><arg name=\"interface\" type=\"s\" direction=\"in\"></arg>"
    "<arg name=\"property\" type=\"s\" direction=\"in\"></arg><arg name=\"value\" type=\"v\" direction=\"in\"></arg>"
    "</method><signal name=\"PropertiesChanged\"><arg name=\"interface\" type=\"s\" direction=\"out\"></arg>"
    "<arg name=\"changed_properties\" type=\"a{sv}\" direction=\"out\"></arg>"
    "<arg name=\"invalidates_properties\" type=\"as\" direction=\"out\"></arg></signal></interface>"
    "<interface name=\"org.freedesktop.DBus.Peer\"><method name=\"Ping\"></method><method name=\"GetMachineId\">"
    "<arg name=\"machine_uuid\" type=\"s\" direction=\"out\"></arg></method></interface>";

// This name is the gadget's interface, and in the signal test it is also the match rule and the
// filter that picks out its signals.
constexpr const char* kGadgetInterface = "org.varhok.DbusutilTest.Gadget";

// Methods found among the record's operations, with their argument names
// from the `methods` declarations; signals from the `signals` declarations.
struct Gadget : dbusutil::Exported<Gadget> {
  uint32_t Level = 1;
  std::string GetInterfaceName() const override { return kGadgetInterface; }
  static dbusutil::TypeDescription DescribeType() {
    // The Ops and Method declarations combine. " key ,, status " yields only key and status, so
    // blanks around names and empty entries are dropped. Reset has no Method declaration and
    // appears without arguments. NotARecord appears nowhere in the document.
    return dbusutil::Describe<Gadget>("Gadget")
        .Op("SetRule", &Gadget::SetRule)
        .Op("Reset", &Gadget::Reset)
        .Op("Describe", &Gadget::Describe)
        .Op("Count", &Gadget::Count)  // no BusError result: no method
        .Method("SetRule", " key ,, status ", "res")
        .Method("Describe", "verbose", "text,extra")
        .Signal<std::string, bool>("Changed", {"key", "status"})
        .NonRecordSignal("NotARecord")
        .Signal<>("Poked", {})
        .Prop("Level", &Gadget::Level, "access:rw");
  }
  // CallerName is not a wire argument, so the in arguments are only s and b. The bool result
  // becomes the out argument "res", and the trailing BusError is not listed.
  std::tuple<bool, BusError> SetRule(CallerName, std::string, bool) { return {true, std::nullopt}; }
  BusError Reset() { return std::nullopt; }
  // Neither CallMessage nor CallerName reaches the document, which leaves "verbose" as the only u
  // argument. The string and the int32 vector become the outs "text" and "extra", with types s and
  // ai.
  std::tuple<std::string, std::vector<int32_t>, BusError> Describe(CallMessage, uint32_t, CallerName) {
    return {"d", {}, std::nullopt};
  }
  int Count() { return 0; }
};

// Methods appear sorted by name, although the Ops were declared SetRule, Reset, Describe, Count.
// Count is absent, signal arguments carry no direction, and "access:rw" is written as readwrite.
constexpr const char* kGadgetElement =
    "<interface name=\"org.varhok.DbusutilTest.Gadget\">"
    "<method name=\"Describe\"><arg name=\"verbose\" type=\"u\" direction=\"in\"></arg>"
    "<arg name=\"text\" type=\"s\" direction=\"out\"></arg><arg name=\"extra\" type=\"ai\" direction=\"out\"></arg></method>"
    "<method name=\"Reset\"></method>"
    "<method name=\"SetRule\"><arg name=\"key\" type=\"s\" direction=\"in\"></arg>"
    "<arg name=\"status\" type=\"b\" direction=\"in\"></arg><arg name=\"res\" type=\"b\" direction=\"out\"></arg></method>"
    "<signal name=\"Changed\"><arg name=\"key\" type=\"s\"></arg><arg name=\"status\" type=\"b\"></arg></signal>"
    "<signal name=\"Poked\"></signal>"
    "<property name=\"Level\" type=\"u\" access=\"readwrite\"></property>"
    "</interface>";

// A value that lists its methods itself; the list's order is kept.
struct Listed : dbusutil::Exported<Listed> {
  std::string GetInterfaceName() const override { return "org.varhok.DbusutilTest.Listed"; }
  static dbusutil::TypeDescription DescribeType() { return dbusutil::Describe<Listed>("Listed"); }
  // The explicit list replaces methods taken from operations and keeps its order. Zeta has two in
  // names but only one wire argument, because CallerName is filled by the service, so only "x"
  // appears. Plain returns a bare int without BusError, so it is left out and calling it gets
  // UnknownMethod.
  std::optional<dbusutil::ExportedMethods> GetExportedMethods() override {
    return dbusutil::ExportedMethods{
        {"Zeta", dbusutil::Fn([](CallerName, int32_t x) -> std::tuple<int32_t, BusError> { return {x + 1, std::nullopt}; }),
         {"x", "unused"}, {"y"}},
        {"Plain", dbusutil::Fn([]() { return 1; }), {}, {}},
        {"Alpha", dbusutil::Fn([]() -> BusError { return std::nullopt; }), {}, {}},
    };
  }
};

// Empty has no methods, signals or properties. Its interface name is a constructor argument, so
// several values can share one path.
struct Empty : dbusutil::Exported<Empty> {
  explicit Empty(std::string iface = "org.varhok.DbusutilTest.Empty") : iface_(std::move(iface)) {}
  std::string GetInterfaceName() const override { return iface_; }
  static dbusutil::TypeDescription DescribeType() { return dbusutil::Describe<Empty>("Empty"); }
  std::string iface_;
};

using IntrospectionTest = ServiceFixture;

// Builds a full expected document. For example, document(empty, child("c")) gives the doctype,
// "<node>", the Empty element, the standard interfaces, "<node name=\"c\"></node>" and "</node>",
// with nothing between them.
std::string document(const std::string& interfaces, const std::string& children = "") {
  return std::string(kDoctype) + "<node>" + interfaces + kStandardInterfaces + children + "</node>";
}

TEST_F(IntrospectionTest, AnObjectDocumentListsItsMethodsSignalsPropertiesAndTheStandardInterfaces) {
  exportAt("/gadget", {std::make_shared<Gadget>()});
  EXPECT_EQ(introspect("/gadget"), document(kGadgetElement));
}

TEST_F(IntrospectionTest, AnExplicitMethodListKeepsItsOrderAndOnlyItsMethodsAreCallable) {
  exportAt("/listed", {std::make_shared<Listed>()});
  EXPECT_EQ(introspect("/listed"),
            document("<interface name=\"org.varhok.DbusutilTest.Listed\"><method name=\"Zeta\">"
                     "<arg name=\"x\" type=\"i\" direction=\"in\"></arg><arg name=\"y\" type=\"i\" direction=\"out\">"
                     "</arg></method><method name=\"Alpha\"></method></interface>"));
  auto zeta = callService("/listed", "org.varhok.DbusutilTest.Listed", "Zeta", "i", {41});
  ASSERT_TRUE(zeta.ok) << zeta.errorName;
  EXPECT_EQ(zeta.reply, nlohmann::json::array({42}));
  auto plain = callService("/listed", "org.varhok.DbusutilTest.Listed", "Plain");
  EXPECT_EQ(plain.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
}

// Second is exported first and is listed first, so the order follows the export list, not the
// names.
TEST_F(IntrospectionTest, SeveralValuesAtOnePathAppearInTheOrderGiven) {
  exportAt("/two", {std::make_shared<Empty>("org.varhok.DbusutilTest.Second"),
                    std::make_shared<Empty>("org.varhok.DbusutilTest.First")});
  EXPECT_EQ(introspect("/two"), document("<interface name=\"org.varhok.DbusutilTest.Second\"></interface>"
                                         "<interface name=\"org.varhok.DbusutilTest.First\"></interface>"));
}

// A child is only the next path element: "/a" lists b and d but not c, and "/ab" is not a child of
// "/a" although it shares the prefix. Child order is not fixed, hence isInAnyOrder.
TEST_F(IntrospectionTest, ChildNodesAreTheFirstPathElementsOfTheObjectsBelow) {
  for (const char* path : {"/a", "/a/b", "/a/b/c", "/a/d", "/ab", "/"})
    exportAt(path, {std::make_shared<Empty>()});
  const std::string empty = "<interface name=\"org.varhok.DbusutilTest.Empty\"></interface>";
  const std::string head = std::string(kDoctype) + "<node>" + empty + kStandardInterfaces;
  auto child = [](const char* name) { return std::string("<node name=\"") + name + "\"></node>"; };
  EXPECT_TRUE(isInAnyOrder(introspect("/a"), head, {child("b"), child("d")}, "</node>")) << introspect("/a");
  EXPECT_EQ(introspect("/a/b"), document(empty, child("c")));
  EXPECT_EQ(introspect("/a/b/c"), document(empty));
  EXPECT_TRUE(isInAnyOrder(introspect("/"), head, {child("a"), child("ab")}, "</node>")) << introspect("/");
}

// A path with nothing exported gets a short form with no doctype or interfaces. Children are
// self-closing, each on a line starting with a tab, and "<node>\n</node>" is what remains when
// there are none.
TEST_F(IntrospectionTest, APathWhereNothingIsExportedGetsTheShortDocument) {
  exportAt("/org/varhok/Gadget1/Main", {std::make_shared<Empty>()});
  exportAt("/org/varhok/Other", {std::make_shared<Empty>("org.varhok.DbusutilTest.Other")});
  EXPECT_EQ(introspect("/org/varhok/Gadget1"), "<node>\n\t<node name=\"Main\"/>\n</node>");
  EXPECT_TRUE(isInAnyOrder(introspect("/org/varhok"), "<node>",
                           {"\n\t<node name=\"Gadget1\"/>", "\n\t<node name=\"Other\"/>"}, "\n</node>"));
  EXPECT_EQ(introspect("/nothing/here"), "<node>\n</node>");
}

// gdbus and busctl must both parse the document and leave stderr empty. The fragments, including
// the two blanks after "in", follow gdbus's own formatting.
TEST_F(IntrospectionTest, TheClientsOnTheMachineReadTheDocumentWithoutComplaint) {
  exportAt("/gadget", {std::make_shared<Gadget>()});
  auto gdbus = runTool({"/usr/bin/gdbus", "introspect", "--address", bus_->address(), "--dest", kServiceName,
                        "--object-path", "/gadget"});
  ASSERT_TRUE(gdbus.succeeded()) << gdbus.err;
  EXPECT_EQ(gdbus.err, "");
  for (const char* expected : {"SetRule(in  s key,", "out b res);", "Describe(in  u verbose,", "Reset();",
                               "Changed(s key,", "Poked();", "readwrite u Level = 1;"})
    EXPECT_NE(gdbus.out.find(expected), std::string::npos) << expected << "\n" << gdbus.out;

  auto busctl = runTool({"/usr/bin/busctl", "--address=" + bus_->address(), "introspect", kServiceName, "/gadget"});
  ASSERT_TRUE(busctl.succeeded()) << busctl.err;
  EXPECT_EQ(busctl.err, "");
  EXPECT_NE(busctl.out.find(".SetRule"), std::string::npos) << busctl.out;
  EXPECT_NE(busctl.out.find(".Level"), std::string::npos) << busctl.out;
  EXPECT_NE(busctl.out.find(".Changed"), std::string::npos) << busctl.out;
}

// ---------------------------------------------------------------------------
// Signals with checks

TEST_F(IntrospectionTest, EmitChecksTheValuesAgainstTheDeclaredSignal) {
  auto gadget = std::make_shared<Gadget>();
  exportAt("/gadget", {gadget});
  // Without this match rule the client would not receive the signals that the end of the test
  // waits for.
  ASSERT_TRUE(client_->addMatch("type='signal',interface='" + std::string(kGadgetInterface) + "'"));
  struct Case {
    std::shared_ptr<dbusutil::Implementer> v;
    std::string name;
    std::vector<dbusutil::Value> args;
    std::string error;
  };
  using dbusutil::ToValue;
  // Each case fails for one reason: a Gadget that was never exported, an undeclared signal, a
  // NonRecordSignal, one argument too few, or a wrong type. A wrong type is reported with the
  // index of the first mismatch: 1 for int32 where bool is declared, 0 for bool where string is
  // declared.
  const std::vector<Case> cases = {
      {std::make_shared<Gadget>(), "Changed", {ToValue(std::string("k")), ToValue(true)}, "v is not exported"},
      {gadget, "Missing", {}, "not found signal"},
      {gadget, "NotARecord", {}, "not found signal"},
      {gadget, "Changed", {ToValue(std::string("k"))}, "signal args length not equal"},
      {gadget, "Changed", {ToValue(std::string("k")), ToValue(int32_t{1})}, "signal arg[1] type not match"},
      {gadget, "Changed", {ToValue(true), ToValue(true)}, "signal arg[0] type not match"},
  };
  for (const auto& c : cases) {
    auto r = service_->Emit(c.v, c.name, c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The variadic form converts plain C++ arguments; a string and a bool match Changed's s and b.
  ASSERT_TRUE(service_->Emit(gadget, "Changed", std::string("key1"), true));
  ASSERT_TRUE(service_->Emit(gadget, "Poked"));
  // The filter matches both signals, so the two waits see them in the order they were sent.
  auto changed = client_->waitForSignal([](const Signal& s) { return s.interface == kGadgetInterface; }, within());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->member, "Changed");
  EXPECT_EQ(changed->path, "/gadget");
  EXPECT_EQ(changed->body, nlohmann::json::array({"key1", true}));
  auto poked = client_->waitForSignal([](const Signal& s) { return s.interface == kGadgetInterface; }, within());
  ASSERT_TRUE(poked);
  EXPECT_EQ(poked->member, "Poked");
}

}  // namespace
}  // namespace zat::test
