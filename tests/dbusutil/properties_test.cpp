// Properties of exported records, seen from a client on a private bus:
// which fields become properties, Get, GetAll and Set with their errors,
// hooks, locks, custom property objects and the dump.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "caller.h"
#include "service_fixture.h"
#include "test_records.h"

namespace zat::test {
namespace {

using nlohmann::json;
using dbusutil::BusError;
using dbusutil::PropertyChanged;
using dbusutil::PropertyRead;
using dbusutil::PropertyWrite;

// Path where SetUp exports the Declared value.
constexpr const char* kPath = "/declared";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
// Used for refusals that carry a message, such as reading a write-only property or a value that
// cannot be converted.
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
// In these tests an unknown interface, an unknown property and a wrong signature each reply
// without a message.
constexpr const char* kInterfaceNotFound = "org.freedesktop.DBus.Properties.Error.InterfaceNotFound";
constexpr const char* kPropertyNotFound = "org.freedesktop.DBus.Properties.Error.PropertyNotFound";
constexpr const char* kInvalidArg = "org.freedesktop.DBus.Properties.Error.InvalidArg";

json variant(const std::string& sig, json value) { return json{{"sig", sig}, {"value", std::move(value)}}; }

// Formats a pointer as "0x" plus lowercase hex, as the dump's valueMu line does; nullptr gives
// "0x0". 32 bytes hold the longest 64-bit form.
std::string address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

class PropertiesTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    declared_ = std::make_shared<Declared>();
    exportAt(kPath, {declared_});
    // The hook tests register their read, write and change hooks on this ServerObject.
    object_ = service_->GetServerObject(declared_);
    ASSERT_TRUE(object_);
    watchPropertiesChanged();
  }

  // Reads Count under PropsMu, the lock the dump names for it.
  int64_t count() {
    std::shared_lock lk(declared_->PropsMu);
    return declared_->Count;
  }

  std::shared_ptr<Declared> declared_;
  std::shared_ptr<dbusutil::ServerObject> object_;
};

// ---------------------------------------------------------------------------
// Which fields are properties

struct Expected {
  const char* name;
  const char* signature;
  const char* access;
  const char* emit;
  // The address expected on the dump's valueMu line, or nullptr for a property without a lock.
  const void* lock;
};

// The table yields both expected texts: the dump, one block per property in name order with a
// blank line after each, and the property elements, compared as a set.
TEST_F(PropertiesTest, TheDeclarationsDecideNamesSignaturesAccessEmitAndLocks) {
  Declared& d = *declared_;
  const std::vector<Expected> table = {
      // name, signature, access, emit, lock (sorted by name, as the dump is)
      {"Count", "x", "readwrite", "invalidates", &d.PropsMu},
      {"Flag", "b", "readwrite", "true", &d.PropsMu},  // " emit:false" begins with a blank: ignored
      {"Name", "s", "write", "true", &d.NameMu},
      {"Pair", "(is)", "readwrite", "false", &d.PropsMu},
      {"Plain", "u", "read", "true", &d.PropsMu},
      {"Pointer", "i", "readwrite", "invalidates", &d.PointerMu},
      {"Ratio", "d", "write", "false", &d.PropsMu},
      {"Record", "i", "readwrite", "true", nullptr},  // a custom object without own lock has none
      {"Small", "q", "read", "true", &d.PropsMu},
      {"Tags", "as", "readwrite", "true", &d.PropsMu},
  };
  std::string dump;
  std::set<std::string> introspected;
  for (const auto& e : table) {
    // For Plain the block reads "property name: Plain", "valueMu: " followed by PropsMu's address,
    // "signature: u", "access: read" and "emit: true", each line ended by a newline.
    dump += std::string("property name: ") + e.name + "\nvalueMu: " + address(e.lock) + "\nsignature: " +
            e.signature + "\naccess: " + e.access + "\nemit: " + e.emit + "\n\n";
    introspected.insert(std::string("<property name=\"") + e.name + "\" type=\"" + e.signature + "\" access=\"" +
                        e.access + "\"></property>");
  }
  auto got = service_->DumpProperties(declared_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, dump);

  const std::string xml = introspect(kPath);
  std::set<std::string> found;
  // Takes each property element whole; the pattern relies on the elements having no nested
  // content.
  const std::regex propertyElement("<property [^>]*></property>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), propertyElement); it != std::sregex_iterator(); ++it)
    found.insert(it->str());
  EXPECT_EQ(found, introspected);
}

// Numbers outside the defined kinds print as "invalid" followed by the number in parentheses.
TEST(PropertyWords, AccessAndEmitKindsHaveTheirWordsAndOtherNumbersAreInvalid) {
  using dbusutil::AccessType;
  using dbusutil::EmitType;
  EXPECT_EQ(dbusutil::String(AccessType(1)), "read");
  EXPECT_EQ(dbusutil::String(AccessType(2)), "write");
  EXPECT_EQ(dbusutil::String(AccessType(3)), "readwrite");
  EXPECT_EQ(dbusutil::String(AccessType(0)), "invalid(0)");
  EXPECT_EQ(dbusutil::String(AccessType(4)), "invalid(4)");
  EXPECT_EQ(dbusutil::String(EmitType(0)), "false");
  EXPECT_EQ(dbusutil::String(EmitType(1)), "true");
  EXPECT_EQ(dbusutil::String(EmitType(2)), "invalidates");
  EXPECT_EQ(dbusutil::String(EmitType(3)), "invalid(3)");
}

// Level is declared on WithBase but guarded by the PropsMu of its LockedBase part, so the dump
// shows that base field's address.
TEST_F(PropertiesTest, PropsMuOfABaseRecordGuardsTheDerivedRecordsProperties) {
  auto v = std::make_shared<WithBase>();
  exportAt("/with_base", {v});
  auto dump = service_->DumpProperties(v);
  ASSERT_TRUE(dump);
  LockedBase& base = *v;
  EXPECT_EQ(*dump, "property name: Level\nvalueMu: " + address(&base.PropsMu) +
                       "\nsignature: u\naccess: readwrite\nemit: true\n\n");
}

// A value with no properties dumps to an empty string, but a value that was never exported is an
// error rather than an empty dump.
TEST_F(PropertiesTest, TheDumpOfAValueWithoutPropertiesIsEmptyAndOfAnUnexportedValueAnError) {
  struct Bare : dbusutil::Exported<Bare> {
    std::string GetInterfaceName() const override { return "org.varhok.DbusutilTest.Bare"; }
    static dbusutil::TypeDescription DescribeType() { return dbusutil::Describe<Bare>("Bare"); }
  };
  auto bare = std::make_shared<Bare>();
  exportAt("/bare", {bare});
  auto empty = service_->DumpProperties(bare);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto never = service_->DumpProperties(std::make_shared<Declared>());
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Text(), "not exported");
}

// Exported under a name that is already described: the description of the
// first record type serves, and only fields it names are bound.
struct LateComer : dbusutil::Exported<LateComer> {
  // The value 70 tells this field apart from a Declared's Plain, which is 7.
  uint32_t Plain = 70;
  std::string Extra = "not described";
  std::string GetInterfaceName() const override { return kDeclaredInterface; }
  static dbusutil::TypeDescription DescribeType() {
    return dbusutil::Describe<LateComer>("LateComer")
        .Prop("Plain", &LateComer::Plain)
        .Prop("Extra", &LateComer::Extra);
  }
};

// GetAll returns only Plain, read from the LateComer itself, while the document lists Declared's
// properties, such as Tags, and has no Extra.
TEST_F(PropertiesTest, ValuesExportedUnderOneInterfaceNameShareTheFirstDescription) {
  auto late = std::make_shared<LateComer>();
  exportAt("/late", {late});
  auto all = getAll("/late", kDeclaredInterface);
  ASSERT_TRUE(all.ok) << all.errorMessage;
  EXPECT_EQ(all.reply, json::array({json{{"Plain", variant("u", 70)}}}));
  const std::string xml = introspect("/late");
  EXPECT_NE(xml.find("<property name=\"Tags\" type=\"as\" access=\"readwrite\"></property>"), std::string::npos);
  EXPECT_EQ(xml.find("Extra"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Get and GetAll

TEST_F(PropertiesTest, GetAnswersEachReadablePropertyWithItsDeclaredSignature) {
  // Bump makes the Record object report 1, so Get shows its current value rather than the initial
  // 0.
  declared_->Record.Bump();
  // Plain 7, Small 5 and Pair (1, "one") are Declared's starting values. Name and Ratio are left
  // out because they are write-only.
  const std::vector<std::pair<std::string, json>> cases = {
      {"Plain", variant("u", 7)},
      {"Small", variant("q", 5)},
      {"Flag", variant("b", false)},
      {"Count", variant("x", 0)},
      {"Tags", variant("as", json::array())},
      {"Pair", variant("(is)", json::array({1, "one"}))},
      {"Record", variant("i", 1)},
      {"Pointer", variant("i", 0)},
  };
  for (const auto& [name, want] : cases) {
    auto r = get(kPath, kDeclaredInterface, name);
    ASSERT_TRUE(r.ok) << name << ": " << r.errorName << " " << r.errorMessage;
    EXPECT_EQ(r.reply, json::array({want})) << name;
  }
}

// Small's read hook refuses, so GetAll drops Small rather than failing the whole call. The
// write-only Name and Ratio are also missing, which leaves seven names.
TEST_F(PropertiesTest, GetAllCollectsTheReadablePropertiesAndLeavesOutWriteOnlyAndFailingOnes) {
  ASSERT_TRUE(object_->SetReadCallback(declared_, "Small", [](const PropertyRead&) -> BusError {
    return dbusutil::MakeBusError("org.varhok.DbusutilTest.Error.Refused", std::string("no"));
  }));
  auto r = getAll(kPath, kDeclaredInterface);
  ASSERT_TRUE(r.ok) << r.errorName << " " << r.errorMessage;
  std::set<std::string> names;
  for (const auto& [k, _] : r.reply.at(0).items()) names.insert(k);
  EXPECT_EQ(names, (std::set<std::string>{"Count", "Flag", "Pair", "Plain", "Pointer", "Record", "Tags"}));
}

TEST_F(PropertiesTest, GetOfAWriteOnlyPropertyIsRefused) {
  auto r = get(kPath, kDeclaredInterface, "Name");
  EXPECT_EQ(r.errorName, kFailed);
  EXPECT_EQ(r.errorMessage, "property can not be read");
}

// The Properties and Introspectable interfaces and the empty name all count as unknown interfaces.
// Lock fields, undeclared fields and the empty name count as unknown properties.
TEST_F(PropertiesTest, UnknownInterfacesAndPropertiesAreReportedWithoutABody) {
  for (const std::string iface : {"org.varhok.DbusutilTest.Other", "org.freedesktop.DBus.Properties",
                                   "org.freedesktop.DBus.Introspectable", ""}) {
    auto g = get(kPath, iface, "Plain");
    EXPECT_EQ(g.errorName, kInterfaceNotFound) << "Get on '" << iface << "'";
    auto a = getAll(kPath, iface);
    EXPECT_EQ(a.errorName, kInterfaceNotFound) << "GetAll on '" << iface << "'";
    EXPECT_EQ(a.errorMessage, "");
  }
  for (const std::string name : {"Mu", "Hidden", "HiddenMu", "secret", "secretMu", "PropsMu", "FlagMu", "NameMu",
                                  "PointerMu", "Missing", ""}) {
    auto g = get(kPath, kDeclaredInterface, name);
    EXPECT_EQ(g.errorName, kPropertyNotFound) << name;
    EXPECT_EQ(g.errorMessage, "") << name;
  }
}

// ---------------------------------------------------------------------------
// Set

TEST_F(PropertiesTest, SetChecksInterfaceThenPropertyThenAccessThenSignature) {
  // Order of the checks: an unknown interface wins over an unknown property. Read-only Plain is
  // refused as not writable before its wrong signature is considered. Count gets InvalidArg for i,
  // although an int32 would convert to x. Nothing is stored or announced.
  struct Case {
    std::string interface, name, sig;
    json value;
    std::string error, message;
  };
  const std::vector<Case> cases = {
      {"org.varhok.DbusutilTest.Other", "Missing", "s", "x", kInterfaceNotFound, ""},
      {"", "Plain", "u", 1, kInterfaceNotFound, ""},
      {kPropsIface, "Plain", "u", 1, kInterfaceNotFound, ""},
      {kDeclaredInterface, "Missing", "s", "x", kPropertyNotFound, ""},
      {kDeclaredInterface, "PropsMu", "u", 1, kPropertyNotFound, ""},
      {kDeclaredInterface, "Plain", "s", "wrong type too", kFailed, "property can not be written"},
      {kDeclaredInterface, "Count", "i", 5, kInvalidArg, ""},  // would convert, but is not the declared type
      {kDeclaredInterface, "Pair", "(ii)", json::array({1, 2}), kInvalidArg, ""},
  };
  for (const auto& c : cases) {
    auto r = set(kPath, c.interface, c.name, c.sig, c.value);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorName, c.error) << c.interface << " " << c.name;
    EXPECT_EQ(r.errorMessage, c.message) << c.interface << " " << c.name;
  }
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(signalsBeforeMarker().empty()) << "a refused Set sent a signal";
}

// Every decoded element costs a whole value: a caller must not be able to
// make the service decode a 1 MiB array into a hundred times that.
TEST_F(PropertiesTest, ABodyOfTooManyValuesIsRefusedBeforeItIsDecoded) {
  // The 1 << 20 = 1048576 byte array is refused with InvalidArgs before the property lookup.
  // Otherwise Missing would give PropertyNotFound, as the 60000 byte array does.
  auto big = set(kPath, kDeclaredInterface, "Missing", "ay", json(std::vector<int>(1 << 20, 7)));
  EXPECT_EQ(big.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(big.errorMessage, "Invalid arguments: Argument list too long");
  // Below the limit the usual checks answer.
  auto small = set(kPath, kDeclaredInterface, "Missing", "ay", json(std::vector<int>(60000, 7)));
  EXPECT_EQ(small.errorName, kPropertyNotFound);
}

TEST_F(PropertiesTest, SetOfAnUnsignedPropertyWithASignedVariantIsAnInvalidArgument) {
  auto v = std::make_shared<WithBase>();
  exportAt("/with_base", {v});
  // Level is u, so an i variant is refused even for 4, the u variant is stored, and GetLevel reads
  // the same field.
  auto r = set("/with_base", kWithBaseInterface, "Level", "i", 4);
  EXPECT_EQ(r.errorName, kInvalidArg);
  auto ok = set("/with_base", kWithBaseInterface, "Level", "u", 4);
  EXPECT_TRUE(ok.ok) << ok.errorName;
  {
    std::shared_lock lk(v->PropsMu);
    EXPECT_EQ(v->Level, 4u);
  }
  // A method of the record sees the same record as the property machinery.
  auto level = callService("/with_base", kWithBaseInterface, "GetLevel");
  ASSERT_TRUE(level.ok) << level.errorName << " " << level.errorMessage;
  EXPECT_EQ(level.reply, nlohmann::json::array({4}));
}

// Emit true sends the value, invalidates sends only the name, and false sends nothing; the
// write-only Name still announces its value. A null changed means the case expects no signal.
TEST_F(PropertiesTest, SetStoresTheValueAndAnnouncesItByTheEmitKind) {
  struct Case {
    std::string name, sig;
    json value;
    json changed;         // expected changed dictionary, or null for no signal
    json invalidated;
  };
  const std::vector<Case> cases = {
      {"Flag", "b", true, json{{"Flag", variant("b", true)}}, json::array()},
      {"Count", "x", 12, json::object(), json::array({"Count"})},
      {"Tags", "as", json::array({"a", "b"}), json{{"Tags", variant("as", json::array({"a", "b"}))}}, json::array()},
      {"Pair", "(is)", json::array({2, "two"}), nullptr, nullptr},  // emit:false
      {"Ratio", "d", 2.5, nullptr, nullptr},                        // write only, emit:false
      {"Name", "s", "written", json{{"Name", variant("s", "written")}}, json::array()},
      {"Record", "i", 9, json{{"Record", variant("i", 9)}}, json::array()},
      {"Pointer", "i", 4, json::object(), json::array({"Pointer"})},
  };
  for (const auto& c : cases) {
    auto r = set(kPath, kDeclaredInterface, c.name, c.sig, c.value);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.errorName << " " << r.errorMessage;
    auto signals = signalsBeforeMarker();
    if (c.changed.is_null()) {
      EXPECT_TRUE(signals.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(signals.size(), 1u) << c.name;
    EXPECT_EQ(signals[0].path, kPath);
    // The PropertiesChanged signature: the interface, the changed dictionary and the invalidated
    // names.
    EXPECT_EQ(signals[0].signature, "sa{sv}as");
    EXPECT_EQ(signals[0].body, json::array({kDeclaredInterface, c.changed, c.invalidated})) << c.name;
  }
  // After all the cases each field holds the last value set, read under the lock the dump names
  // for it. Record and Pointer are read through value().
  Declared& d = *declared_;
  {
    std::shared_lock lk(d.PropsMu);
    EXPECT_TRUE(d.Flag);
    EXPECT_EQ(d.Count, 12);
    EXPECT_EQ(d.Tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.Pair, std::make_tuple(2, std::string("two")));
    EXPECT_EQ(d.Ratio, 2.5);
  }
  {
    std::shared_lock lk(d.NameMu);
    EXPECT_EQ(d.Name, "written");
  }
  EXPECT_EQ(d.Record.value(), 9);
  EXPECT_EQ(d.Pointer->value(), 4);
}

// Count and Record already hold 0, so these Sets change nothing: no change hook runs and no signal
// is sent.
TEST_F(PropertiesTest, SetWithTheCurrentValueStoresNothingRunsNoHookAndSendsNothing) {
  int hooks = 0;
  ASSERT_TRUE(object_->ConnectChanged(declared_, "Count", [&](const PropertyChanged&) { ++hooks; }));
  ASSERT_TRUE(object_->ConnectChanged(declared_, "Record", [&](const PropertyChanged&) { ++hooks; }));
  ASSERT_TRUE(set(kPath, kDeclaredInterface, "Count", "x", 0).ok);
  ASSERT_TRUE(set(kPath, kDeclaredInterface, "Record", "i", 0).ok);
  EXPECT_EQ(hooks, 0);
  EXPECT_TRUE(signalsBeforeMarker().empty());
}

// ---------------------------------------------------------------------------
// Hooks

TEST_F(PropertiesTest, ChangeHooksRunInOrderWithTheNewValueAlsoWhenNothingIsSent) {
  // Change hooks run in the order they were connected, and they get the new value even for Ratio,
  // whose emit:false holds the signal back. mu covers hooks that run off the test thread.
  std::vector<std::string> calls;
  std::mutex mu;
  auto hook = [&](std::string tag) {
    return [&, tag](const PropertyChanged& c) {
      std::lock_guard lk(mu);
      calls.push_back(tag + " " + c.Path + " " + c.Interface + " " + c.Name + " " + c.Value.ToString());
    };
  };
  ASSERT_TRUE(object_->ConnectChanged(declared_, "Ratio", hook("first")));
  ASSERT_TRUE(object_->ConnectChanged(declared_, "Ratio", hook("second")));
  ASSERT_TRUE(set(kPath, kDeclaredInterface, "Ratio", "d", 1.5).ok);
  EXPECT_EQ(calls, (std::vector<std::string>{"first /declared " + std::string(kDeclaredInterface) + " Ratio 1.5",
                                             "second /declared " + std::string(kDeclaredInterface) + " Ratio 1.5"}));
  EXPECT_TRUE(signalsBeforeMarker().empty());
}

// The read hook sees the path, interface, name and the caller's unique name. An error it returns
// becomes the reply, and nullptr removes the hook.
TEST_F(PropertiesTest, AReadHookSeesTheCallAndItsErrorIsTheReply) {
  PropertyRead seen;
  std::atomic<bool> refuse = false;
  ASSERT_TRUE(object_->SetReadCallback(declared_, "Plain", [&](const PropertyRead& r) -> BusError {
    seen = r;
    // The extra 7 does not show in the checks below, which compare only the error name and
    // message.
    if (refuse) return dbusutil::MakeBusError("org.varhok.DbusutilTest.Error.Refused", std::string("not now"), 7);
    return std::nullopt;
  }));
  auto ok = get(kPath, kDeclaredInterface, "Plain");
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(seen.Path, kPath);
  EXPECT_EQ(seen.Interface, kDeclaredInterface);
  EXPECT_EQ(seen.Name, "Plain");
  EXPECT_EQ(seen.Sender.value, client_->uniqueName());

  refuse = true;
  auto refused = get(kPath, kDeclaredInterface, "Plain");
  EXPECT_EQ(refused.errorName, "org.varhok.DbusutilTest.Error.Refused");
  EXPECT_EQ(refused.errorMessage, "not now");

  ASSERT_TRUE(object_->SetReadCallback(declared_, "Plain", nullptr));
  EXPECT_TRUE(get(kPath, kDeclaredInterface, "Plain").ok) << "a removed hook still refused";
}

// Mode 0 refuses and nothing changes. Mode 1 replaces 5 with int32 42, which is converted to x,
// stored and announced as an invalidation. Mode 2 substitutes text, which fails as "type not
// convertible" and leaves 42 in place.
TEST_F(PropertiesTest, AWriteHookMayRefuseOrReplaceTheValueBeforeItIsStored) {
  std::atomic<int> mode = 0;
  ASSERT_TRUE(object_->SetWriteCallback(declared_, "Count", [&](PropertyWrite& w) -> BusError {
    switch (mode.load()) {
      case 0: return dbusutil::MakeBusError("org.varhok.DbusutilTest.Error.Refused", std::string("read only today"));
      case 1: w.Value = dbusutil::ToValue(int32_t{42}); return std::nullopt;   // a number converts
      case 2: w.Value = dbusutil::ToValue(std::string("42")); return std::nullopt;  // text does not
      default: return std::nullopt;
    }
  }));
  auto refused = set(kPath, kDeclaredInterface, "Count", "x", 5);
  EXPECT_EQ(refused.errorName, "org.varhok.DbusutilTest.Error.Refused");
  EXPECT_EQ(refused.errorMessage, "read only today");
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(signalsBeforeMarker().empty());

  mode = 1;
  ASSERT_TRUE(set(kPath, kDeclaredInterface, "Count", "x", 5).ok);
  EXPECT_EQ(count(), 42);
  auto s = signalsBeforeMarker();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].body, json::array({kDeclaredInterface, json::object(), json::array({"Count"})}));

  mode = 2;
  auto notConvertible = set(kPath, kDeclaredInterface, "Count", "x", 6);
  EXPECT_EQ(notConvertible.errorName, kFailed);
  EXPECT_EQ(notConvertible.errorMessage, "type not convertible");
  EXPECT_EQ(count(), 42);
  EXPECT_TRUE(signalsBeforeMarker().empty());
}

// ObjectPath has a string underneath, so the hook's path replaces the "ignored" that was sent and
// is stored in the s property Name.
TEST_F(PropertiesTest, AValueOfAnotherNameForTheSameUnderlyingTypeIsConverted) {
  ASSERT_TRUE(object_->SetWriteCallback(declared_, "Name", [](PropertyWrite& w) -> BusError {
    w.Value = dbusutil::ToValue(dbusutil::ObjectPath{"/as/a/path"});
    return std::nullopt;
  }));
  ASSERT_TRUE(set(kPath, kDeclaredInterface, "Name", "s", "ignored").ok);
  std::shared_lock lk(declared_->NameMu);
  EXPECT_EQ(declared_->Name, "/as/a/path");
}

// The hook operations report their errors with the same texts as the dump and emit calls:
// "property not found" for an unknown name or a lock field, and "not exported" for a value
// exported nowhere.
TEST_F(PropertiesTest, HookOperationsNameTheirErrors) {
  auto noProp = object_->SetReadCallback(declared_, "Missing", nullptr);
  ASSERT_FALSE(noProp);
  EXPECT_EQ(noProp.error().Text(), "property not found");
  auto lock = object_->ConnectChanged(declared_, "NameMu", [](const PropertyChanged&) {});
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Text(), "property not found");
  auto other = object_->SetWriteCallback(std::make_shared<WithBase>(), "Level", nullptr);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "not exported");
}

TEST_F(PropertiesTest, AHookLearnsTheCallersUserAndProcessFromTheBusDaemon) {
  std::mutex mu;
  // The results are stored under mu; an empty optional means the hook never ran.
  std::optional<dbusutil::Result<uint32_t>> uid, pid;
  ASSERT_TRUE(object_->SetWriteCallback(declared_, "Flag", [&](PropertyWrite& w) -> BusError {
    auto u = w.GetUID();
    auto p = w.GetPID();
    std::lock_guard lk(mu);
    uid = u;
    pid = p;
    return std::nullopt;
  }));
  // The call runs as uid 65534, so GetUID must return 65534 and GetPID a positive id that is not
  // this test's own.
  const Who nobody{65534, 65534};
  auto r = call(nobody, bus_->address(),
                MethodCall{kServiceName, kPath, kPropsIface, "Set", "ssv",
                           {kDeclaredInterface, "Flag", variant("b", true)}});
  ASSERT_TRUE(r.ok) << r.errorName << " " << r.errorMessage;
  std::lock_guard lk(mu);
  ASSERT_TRUE(uid && *uid) << (uid ? uid->error().Text() : "no call");
  EXPECT_EQ(**uid, 65534u);
  ASSERT_TRUE(pid && *pid);
  EXPECT_GT(**pid, 0u);
  EXPECT_NE(**pid, static_cast<uint32_t>(getpid()));
}

// ---------------------------------------------------------------------------
// Custom property objects

TEST_F(PropertiesTest, ACustomObjectAnnouncesTheChangesItMakesItself) {
  // Record's Bump sends its value 1 and runs the hook connected to it. Pointer's Bump sends an
  // invalidation and has no hook, hence one entry.
  std::vector<std::string> hooks;
  std::mutex mu;
  ASSERT_TRUE(object_->ConnectChanged(declared_, "Record", [&](const PropertyChanged& c) {
    std::lock_guard lk(mu);
    hooks.push_back(c.Name + "=" + c.Value.ToString());
  }));
  declared_->Record.Bump();
  declared_->Pointer->Bump();
  auto s = signalsBeforeMarker();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].body, json::array({kDeclaredInterface, json{{"Record", variant("i", 1)}}, json::array()}));
  EXPECT_EQ(s[1].body, json::array({kDeclaredInterface, json::object(), json::array({"Pointer"})}));
  std::lock_guard lk(mu);
  EXPECT_EQ(hooks, std::vector<std::string>{"Record=1"});
}

// ---------------------------------------------------------------------------
// Concurrency

inline constexpr const char* kBusyInterface = "org.varhok.DbusutilTest.Busy";

// A record whose Text has a lock of its own, TextMu.
struct Busy : dbusutil::Exported<Busy> {
  std::string Text = "start";
  std::shared_mutex TextMu;
  std::string GetInterfaceName() const override { return kBusyInterface; }
  static dbusutil::TypeDescription DescribeType() {
    return dbusutil::Describe<Busy>("Busy")
        .Prop("Text", &Busy::Text, "access:rw")
        .Prop("TextMu", &Busy::TextMu);
  }
};

// Six callers each Set and then Get Text forty times on their own connections, while the owner
// writes under TextMu and announces. Every value read must be a whole string from one of the
// writers, and no call may fail.
TEST_F(PropertiesTest, ManyCallersGetAndSetAPropertyWithItsOwnLockWhileTheOwnerChangesIt) {
  auto busy = std::make_shared<Busy>();
  exportAt("/busy", {busy});
  constexpr int kCallers = 6;
  constexpr int kRounds = 40;
  std::atomic<int> failures = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> callers;
  std::mutex seenMu;
  std::set<std::string> seen;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      auto conn = Connection::open(bus_->address());
      if (!conn) {
        ++failures;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        const std::string mine = "caller" + std::to_string(c) + "-" + std::to_string(i);
        auto s = conn->call(MethodCall{kServiceName, "/busy", kPropsIface, "Set", "ssv",
                                       {kBusyInterface, "Text", variant("s", mine)}});
        auto g = conn->call(MethodCall{kServiceName, "/busy", kPropsIface, "Get", "ss", {kBusyInterface, "Text"}});
        if (!s.ok || !g.ok) {
          ++failures;
          continue;
        }
        std::lock_guard lk(seenMu);
        seen.insert(g.reply.at(0).at("value").get<std::string>());
      }
    });
  }
  std::thread owner([&] {
    // stop ends the owner once the callers have joined, even if it has not finished its kCallers *
    // kRounds = 240 writes.
    for (int i = 0; !stop && i < kCallers * kRounds; ++i) {
      std::string now = "owner-" + std::to_string(i);
      {
        std::unique_lock lk(busy->TextMu);
        busy->Text = now;
      }
      (void)service_->EmitPropertyChanged(busy, "Text", dbusutil::ToValue(now));
    }
  });
  for (auto& t : callers) t.join();
  stop = true;
  owner.join();
  EXPECT_EQ(failures, 0);
  const std::regex written("(caller[0-9]+-[0-9]+|owner-[0-9]+)");
  for (const auto& s : seen) EXPECT_TRUE(std::regex_match(s, written)) << "a torn or foreign value: " << s;
}

// Holding TextMu makes the Get and the Set wait. They are handed to workers (ThreadCount reaches
// 2), while the bus thread keeps answering Introspect and sends the owner's announcement.
TEST_F(PropertiesTest, CallsThatMustWaitForAPropertysLockLeaveTheBusThreadFree) {
  auto busy = std::make_shared<Busy>();
  exportAt("/busy", {busy});
  std::unique_lock lk(busy->TextMu);
  busy->Text = "written under the lock";
  auto get = startCall(Who::root(), bus_->address(),
                       MethodCall{kServiceName, "/busy", kPropsIface, "Get", "ss", {kBusyInterface, "Text"}});
  ASSERT_TRUE(get) << get.error();
  auto setCall = startCall(Who::root(), bus_->address(),
                           MethodCall{kServiceName, "/busy", kPropsIface, "Set", "ssv",
                                      {kBusyInterface, "Text", variant("s", "set after the lock")}});
  ASSERT_TRUE(setCall) << setCall.error();
  ASSERT_TRUE(pollUntil(within(), [&] { return service_->workers().ThreadCount() >= 2; }))
      << "the calls did not move to workers";
  // The bus thread still answers, and still sends for the owner who holds the lock.
  EXPECT_TRUE(callService("/busy", "org.freedesktop.DBus.Introspectable", "Introspect").ok);
  ASSERT_TRUE(service_->EmitPropertyChanged(busy, "Text", dbusutil::ToValue(busy->Text)));
  // Clock::now() as the deadline reads the result without waiting, so no answer means the Get is
  // blocked.
  EXPECT_FALSE(get->result(Clock::now())) << "answered while the lock was held";
  lk.unlock();
  auto got = get->result(within());
  auto set = setCall->result(within());
  ASSERT_TRUE(got && got->ok);
  ASSERT_TRUE(set && set->ok) << (set ? set->errorName : "no answer");
  const json value = got->reply.at(0);
  // Once the lock is free the two worker calls run in no fixed order, so the Get may see either
  // value. The Set replied ok, so Text ends as the value it set.
  EXPECT_TRUE(value == variant("s", "written under the lock") || value == variant("s", "set after the lock")) << value;
  std::shared_lock readLock(busy->TextMu);
  EXPECT_EQ(busy->Text, "set after the lock");
}

}  // namespace
}  // namespace zat::test
