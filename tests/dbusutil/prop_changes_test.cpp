// Change notification by the owner of an exported value: at once, merged
// over a delay window, or as one explicit signal; seen by a client.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "service_fixture.h"
#include "test_records.h"

namespace zat::test {
namespace {

using nlohmann::json;
using dbusutil::ToValue;
using dbusutil::Value;

// The path of the one Declared value that SetUp exports for every test.
constexpr const char* kPath = "/declared";

// The shape the client helpers give a variant in a decoded body: its signature and its value.
json variant(const std::string& sig, json value) { return json{{"sig", sig}, {"value", std::move(value)}}; }
// The expected PropertiesChanged body, e.g. body(json::object(), json::array({"Count"})) for an
// invalidation alone.
json body(json changed, json invalidated) {
  return json::array({kDeclaredInterface, std::move(changed), std::move(invalidated)});
}

class PropChangesTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Returns early when the base setup failed, since there is then no service to export to.
    if (HasFatalFailure()) return;
    declared_ = std::make_shared<Declared>();
    exportAt(kPath, {declared_});
    // Subscribes the client so that signals sent afterwards show up in signalsBeforeMarker.
    watchPropertiesChanged();
  }

  // Opens a delay window on declared_ and returns the function that closes it; announcements made
  // in the window go out when that function runs. An empty function means no window was opened.
  std::function<dbusutil::Result<>()> openWindow() {
    auto close = service_->DelayEmitPropertyChanged(declared_);
    EXPECT_TRUE(close) << "no delay window for an exported value";
    return close;
  }

  std::shared_ptr<Declared> declared_;
};

// Each emit kind behaves differently. Plain (emit true) goes into changed with its value, and
// Count (invalidates) goes only into the invalidated names. Ratio (emit false) succeeds but sends
// nothing, hence two signals.
TEST_F(PropChangesTest, EmitPropertyChangedAnnouncesByTheDeclaredEmitKind) {
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Plain", ToValue(uint32_t{8})));
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Count", ToValue(int64_t{3})));
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Ratio", ToValue(0.25)));  // emit:false: nothing
  auto s = signalsBeforeMarker();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].path, kPath);
  EXPECT_EQ(s[0].interface, "org.freedesktop.DBus.Properties");
  EXPECT_EQ(s[0].body, body(json{{"Plain", variant("u", 8)}}, json::array()));
  EXPECT_EQ(s[1].body, body(json::object(), json::array({"Count"})));
}

TEST_F(PropChangesTest, EmitPropertyChangedRefusesWhatDoesNotFitAndQueuesNothing) {
  struct Case {
    std::shared_ptr<dbusutil::Implementer> v;
    std::string name;
    Value value;
    std::string error;
  };
  // The refused cases are an unexported value, an unknown name, the lock field PropsMu, and an
  // int32 for the u property Plain, which is not converted here. The window is open so that a
  // queued refusal would show up when it closes.
  const std::vector<Case> cases = {
      {std::make_shared<Declared>(), "Plain", ToValue(uint32_t{1}), "v is not exported"},
      {declared_, "Missing", ToValue(uint32_t{1}), "property not found"},
      {declared_, "PropsMu", ToValue(uint32_t{1}), "property not found"},
      {declared_, "Plain", ToValue(int32_t{1}), "property signature not equal"},
  };
  auto close = openWindow();
  for (const auto& c : cases) {
    auto r = service_->EmitPropertyChanged(c.v, c.name, c.value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  ASSERT_TRUE(close());
  EXPECT_TRUE(signalsBeforeMarker().empty()) << "a refused announcement was queued";
}

// Plain is announced as 1 and then 3, and only 3 is kept. Count, announced twice, is invalidated
// once, and Ratio (emit false) is dropped, so a single signal goes out.
TEST_F(PropChangesTest, AWindowMergesAnnouncementsIntoOneSignalWithTheLatestValues) {
  auto close = openWindow();
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Plain", ToValue(uint32_t{1})));
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Small", ToValue(uint16_t{2})));
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Plain", ToValue(uint32_t{3})));
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Count", ToValue(int64_t{4})));
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Count", ToValue(int64_t{5})));
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Ratio", ToValue(1.0)));
  EXPECT_TRUE(signalsBeforeMarker().empty()) << "sent while the window was open";
  ASSERT_TRUE(close());
  auto s = signalsBeforeMarker();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].body, body(json{{"Plain", variant("u", 3)}, {"Small", variant("q", 2)}}, json::array({"Count"})));
}

// Closing a window sends nothing when the window is empty, and nothing when it holds only
// emit:false properties.
TEST_F(PropChangesTest, AWindowWithNothingToAnnounceSendsNothing) {
  auto empty = openWindow();
  ASSERT_TRUE(empty());
  auto silent = openWindow();
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Ratio", ToValue(3.0)));
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Pair", ToValue(std::make_tuple(int32_t{1}, std::string("x")))));
  ASSERT_TRUE(silent());
  EXPECT_TRUE(signalsBeforeMarker().empty());
}

// The bus Set of Flag is announced at once even though the window is open, while the owner's Plain
// 11 waits for the window to close.
TEST_F(PropChangesTest, ASetFromTheBusDuringAWindowIsAnnouncedAtOnce) {
  auto close = openWindow();
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Plain", ToValue(uint32_t{11})));
  auto r = set(kPath, kDeclaredInterface, "Flag", "b", true);
  ASSERT_TRUE(r.ok) << r.errorName;
  auto during = signalsBeforeMarker();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].body, body(json{{"Flag", variant("b", true)}}, json::array()));
  ASSERT_TRUE(close());
  auto after = signalsBeforeMarker();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].body, body(json{{"Plain", variant("u", 11)}}, json::array()));
}

// The second window on the same value opens only after the first one closes. The first is closed
// on a thread of its own, and the signals arrive in window order: Plain 21, then Small 22.
TEST_F(PropChangesTest, AWindowMayBeClosedOnAnotherThreadAndASecondWindowWaitsForIt) {
  auto first = openWindow();
  ASSERT_TRUE(service_->EmitPropertyChanged(declared_, "Plain", ToValue(uint32_t{21})));
  std::atomic<bool> secondOpen = false;
  std::promise<void> secondQueued;
  std::thread other([&] {
    auto second = service_->DelayEmitPropertyChanged(declared_);
    secondOpen = true;
    (void)service_->EmitPropertyChanged(declared_, "Small", ToValue(uint16_t{22}));
    secondQueued.set_value();
    (void)second();
  });
  // This is a snapshot: it catches a second window that opened before this point, while the first
  // was still open.
  EXPECT_FALSE(secondOpen) << "a second window opened while the first was open";
  std::thread closer([&] { EXPECT_TRUE(first()); });
  closer.join();
  // Waits until the second window has queued Small; the join then lets the other thread close it.
  secondQueued.get_future().wait();
  other.join();
  auto s = signalsBeforeMarker();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].body, body(json{{"Plain", variant("u", 21)}}, json::array()));
  EXPECT_EQ(s[1].body, body(json{{"Small", variant("q", 22)}}, json::array()));
}

TEST_F(PropChangesTest, NoWindowForAValueThatIsNotExported) {
  EXPECT_FALSE(service_->DelayEmitPropertyChanged(std::make_shared<Declared>()));
}

// There is no filtering by emit kind and no window here. An empty call still sends a signal, Ratio
// is sent with its value, and the call made inside the window goes out at once, so closing it adds
// nothing.
TEST_F(PropChangesTest, EmitPropertiesChangedSendsExactlyWhatItIsGiven) {
  ASSERT_TRUE(service_->EmitPropertiesChanged(declared_, {}, {}));
  ASSERT_TRUE(service_->EmitPropertiesChanged(declared_, {{"Ratio", ToValue(0.5)}}, {"Pair", "Plain"}));
  auto close = openWindow();  // a window does not hold it back
  ASSERT_TRUE(service_->EmitPropertiesChanged(declared_, {{"Tags", ToValue(std::vector<std::string>{"t"})}}));
  ASSERT_TRUE(close());
  auto s = signalsBeforeMarker();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].body, body(json::object(), json::array()));
  EXPECT_EQ(s[1].body, body(json{{"Ratio", variant("d", 0.5)}}, json::array({"Pair", "Plain"})));
  EXPECT_EQ(s[2].body, body(json{{"Tags", variant("as", json::array({"t"}))}}, json::array()));
}

TEST_F(PropChangesTest, EmitPropertiesChangedRefusesWhatDoesNotFitAndSendsNothing) {
  struct Case {
    std::shared_ptr<dbusutil::Implementer> v;
    std::map<std::string, Value> changed;
    std::vector<std::string> invalidated;
    std::string error;
  };
  // Invalidated names are checked too, and a name may not appear in both the changed map and the
  // invalidated list.
  const std::vector<Case> cases = {
      {std::make_shared<Declared>(), {}, {}, "v is not exported"},
      {declared_, {{"Missing", ToValue(1)}}, {}, "property not found"},
      {declared_, {{"Plain", ToValue(std::string("x"))}}, {}, "property signature not equal"},
      {declared_, {{"Plain", ToValue(uint32_t{1})}}, {"Count", "Plain"}, "property appears in both propValMap and invalidateProps"},
      {declared_, {}, {"Count", "Missing"}, "property not found"},
  };
  for (const auto& c : cases) {
    auto r = service_->EmitPropertiesChanged(c.v, c.changed, c.invalidated);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_TRUE(signalsBeforeMarker().empty());
}

}  // namespace
}  // namespace zat::test
