// The real daemon's one object, as a client sees the framework's parts of
// it: its introspection document, which is the interface file installed
// for administrators, and the standard properties interface.

#include <gtest/gtest.h>

#include "dac_environment.h"
#include "temp_dir.h"

#ifndef ZAT_AUDIT_INTERFACE_XML
#error "ZAT_AUDIT_INTERFACE_XML must name the installed interface description"
#endif

namespace zat::test {
namespace {

using nlohmann::json;

constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";

class AuditObjectTest : public ::testing::Test {
 protected:
  // Every test gets a fresh bus environment and a running daemon. An ASSERT failure here skips the
  // test body.
  void SetUp() override {
    auto env = DacEnvironment::create();
    ASSERT_TRUE(env) << env.error();
    env_ = std::move(*env);
    auto started = env_->startDaemon();
    ASSERT_TRUE(started) << started.error();
  }

  // All calls are made as the first test user rather than as root.
  CallResult callObject(const std::string& path, const std::string& interface, const std::string& member,
                        const std::string& signature = "", std::vector<json> args = {}) {
    return call(kZatUser1.who(), env_->bus().address(),
                MethodCall{kDacBusName, path, interface, member, signature, std::move(args)});
  }

  std::unique_ptr<DacEnvironment> env_;
};

TEST_F(AuditObjectTest, TheLiveDocumentIsTheInstalledInterfaceFileByteForByte) {
  // The build supplies the file's path, as the #error check above requires.
  const std::string file = readText(ZAT_AUDIT_INTERFACE_XML);
  ASSERT_FALSE(file.empty()) << "cannot read " << ZAT_AUDIT_INTERFACE_XML;
  auto r = callObject(kDacPath, "org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
  // Compared as whole strings, so whitespace and order both count.
  EXPECT_EQ(r.reply.at(0).get<std::string>(), file);

  // The parent path is not an object; introspecting it lists only the child node.
  auto parent = callObject("/org/varhok/Audit1", "org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(parent.ok) << parent.errorName;
  EXPECT_EQ(parent.reply.at(0).get<std::string>(), "<node>\n\t<node name=\"DAC\"/>\n</node>");
}

TEST_F(AuditObjectTest, TheObjectHasNoPropertiesAndNamesUnknownInterfaces) {
  struct Case {
    std::string member, signature;
    std::vector<json> args;
    std::string error;  // empty: success
  };
  // A variant given as its signature and value, used as Set's third argument.
  const json anyValue{{"sig", "s"}, {"value", "x"}};
  // On the daemon's own interface, Get and Set fail with PropertyNotFound, while GetAll succeeds
  // with an empty map.
  std::vector<Case> cases = {
      {"Get", "ss", {kDacInterface, "Anything"}, "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
      {"Set", "ssv", {kDacInterface, "Anything", anyValue}, "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
      {"GetAll", "s", {kDacInterface}, ""},
  };
  // Every other name fails all three calls with InterfaceNotFound. This includes the standard
  // interfaces the object does answer, a parent-like name and the empty string.
  for (const std::string other : {kPropertiesIface, "org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Peer",
                                   "org.varhok.Audit1", ""}) {
    const std::string err = "org.freedesktop.DBus.Properties.Error.InterfaceNotFound";
    cases.push_back({"Get", "ss", {other, "Anything"}, err});
    cases.push_back({"Set", "ssv", {other, "Anything", anyValue}, err});
    cases.push_back({"GetAll", "s", {other}, err});
  }
  for (const auto& c : cases) {
    auto r = callObject(kDacPath, kPropertiesIface, c.member, c.signature, c.args);
    const std::string label = c.member + " " + c.args[0].get<std::string>();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << label << ": " << r.errorName;
      EXPECT_EQ(r.replySignature, "a{sv}");
      EXPECT_EQ(r.reply, json::array({json::object()})) << label;
    } else {
      EXPECT_EQ(r.errorName, c.error) << label;
      // Properties errors carry a name only, with an empty message.
      EXPECT_EQ(r.errorMessage, "") << label;
    }
  }
}

}  // namespace
}  // namespace zat::test
