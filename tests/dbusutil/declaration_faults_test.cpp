// Faults in a type's own declarations stop the process at the first export
// of its interface, with a message that names the fault. Each case runs in a
// forked child that exports the faulty type on a test bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dbusutil/service.h"
#include "test_bus.h"

namespace zat::test {
namespace {

using dbusutil::BusError;
using dbusutil::CallerName;
using dbusutil::Describe;
using dbusutil::TypeDescription;
using ::testing::HasSubstr;

// The declaration under test is set by the child before the type is first
// described, so each child describes it afresh.
struct TagProbe : dbusutil::Exported<TagProbe> {
  static inline std::string tag;
  uint32_t Value = 0;
  std::string GetInterfaceName() const override { return "org.varhok.DbusutilTest.TagProbe"; }
  static TypeDescription DescribeType() { return Describe<TagProbe>("TagProbe").Prop("Value", &TagProbe::Value, tag); }
};

struct MethodProbe : dbusutil::Exported<MethodProbe> {
  static inline std::string in, out;
  std::string GetInterfaceName() const override { return "org.varhok.DbusutilTest.MethodProbe"; }
  static TypeDescription DescribeType() {
    return Describe<MethodProbe>("MethodProbe").Op("SetRule", &MethodProbe::SetRule).Method("SetRule", in, out);
  }
  std::tuple<bool, BusError> SetRule(CallerName, std::string, bool) { return {true, std::nullopt}; }
};

struct ListProbe : dbusutil::Exported<ListProbe> {
  std::string GetInterfaceName() const override { return "org.varhok.DbusutilTest.ListProbe"; }
  static TypeDescription DescribeType() { return Describe<ListProbe>("ListProbe"); }
  std::optional<dbusutil::ExportedMethods> GetExportedMethods() override {
    return dbusutil::ExportedMethods{
        {"Go", dbusutil::Fn([](CallerName, int32_t) -> std::tuple<int32_t, BusError> { return {0, std::nullopt}; }),
         {"x"}, {}}};
  }
};

struct PropsMuNotALock : dbusutil::Exported<PropsMuNotALock> {
  uint32_t PropsMu = 0;
  std::string GetInterfaceName() const override { return "org.varhok.DbusutilTest.PropsMuNotALock"; }
  static TypeDescription DescribeType() {
    return Describe<PropsMuNotALock>("PropsMuNotALock").Prop("PropsMu", &PropsMuNotALock::PropsMu);
  }
};

struct StrayLock : dbusutil::Exported<StrayLock> {
  uint32_t Value = 0;
  std::shared_mutex Guard;
  std::string GetInterfaceName() const override { return "org.varhok.DbusutilTest.StrayLock"; }
  static TypeDescription DescribeType() {
    return Describe<StrayLock>("StrayLock").Prop("Value", &StrayLock::Value).Prop("Guard", &StrayLock::Guard);
  }
};

struct NoObject : dbusutil::Exported<NoObject> {
  std::shared_ptr<dbusutil::Property> Custom;
  std::string GetInterfaceName() const override { return "org.varhok.DbusutilTest.NoObject"; }
  static TypeDescription DescribeType() { return Describe<NoObject>("NoObject").Prop("Custom", &NoObject::Custom); }
};

class DeclarationFaultsTest : public ::testing::Test {
 protected:
  // Only the bus daemon runs in the parent (a separate process): the parent
  // has no threads when the death tests fork.
  void SetUp() override {
    auto bus = TestBus::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
  }

  // Runs in the child: a fresh service exports the value, which must stop
  // the process; returning means it did not.
  void exportIn(const std::shared_ptr<dbusutil::Implementer>& v) {
    auto conn = dbusutil::Connection::OpenAddress(bus_->address());
    if (!conn) return;
    auto service = dbusutil::Service::NewService(std::move(*conn));
    (void)service->NewServerObject("/probe", {v});
    std::_Exit(0);
  }

  std::unique_ptr<TestBus> bus_;
};

TEST_F(DeclarationFaultsTest, ABadAccessOrEmitWordStopsTheExportWithTheQuotedWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"access:rwx", "invalid access \"rwx\""},
      {"access:", "invalid access \"\""},
      {"emit:true,access:Read", "invalid access \"Read\""},
      {"access:rw,emit:maybe", "invalid emit \"maybe\""},
      {"emit:", "invalid emit \"\""},
      {"emit:\"x\"\t", "invalid emit \"\\\"x\\\"\\t\""},
  };
  for (const auto& [tag, message] : cases) {
    EXPECT_DEATH(
        {
          TagProbe::tag = tag;
          exportIn(std::make_shared<TagProbe>());
        },
        HasSubstr(message))
        << tag;
  }
}

TEST_F(DeclarationFaultsTest, AMissingArgumentNameStopsTheExportNamingTypeMethodAndPlace) {
  struct Case {
    std::string in, out, message;
  };
  const std::vector<Case> cases = {
      {"key", "res", "failed to get MethodProbe.SetRule in[1] argument name"},
      {" , ,", "res", "failed to get MethodProbe.SetRule in[0] argument name"},
      {"key, status", "", "failed to get MethodProbe.SetRule out[0] argument name"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          MethodProbe::in = c.in;
          MethodProbe::out = c.out;
          exportIn(std::make_shared<MethodProbe>());
        },
        HasSubstr(c.message))
        << c.in << " / " << c.out;
  }
  EXPECT_DEATH(exportIn(std::make_shared<ListProbe>()), HasSubstr("failed to get ListProbe.Go out[0] argument name"));
}

TEST_F(DeclarationFaultsTest, LocksAndCustomObjectsThatCannotServeStopTheExport) {
  EXPECT_DEATH(exportIn(std::make_shared<PropsMuNotALock>()), HasSubstr("PropsMu is not a std::shared_mutex"));
  EXPECT_DEATH(exportIn(std::make_shared<StrayLock>()), HasSubstr("StrayLock.Guard is a lock"));
  EXPECT_DEATH(exportIn(std::make_shared<NoObject>()), HasSubstr("NoObject.Custom holds no Property object"));
}

}  // namespace
}  // namespace zat::test
