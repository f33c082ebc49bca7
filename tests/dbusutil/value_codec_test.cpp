// Every mapped C++ type survives a trip through a real sd-bus message.
#include <gtest/gtest.h>

#include "dbusutil/message_codec.h"
#include "dbusutil/sd_holders.h"
#include "dbusutil/value.h"
#include "test_bus.h"

namespace zat::test {
namespace {

using namespace dbusutil;

// The fixture starts a test bus and connects a client to it. The client is used only to create
// messages, and nothing is sent.
class ValueCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = TestBus::start();
    // A fatal failure here makes gtest skip the test body, with the bus's error text.
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    client_.reset(raw);
    ASSERT_GE(sd_bus_set_address(raw, bus_->address().c_str()), 0);
    // Marks the connection as a bus client, so sd_bus_start performs the bus handshake at the
    // given address.
    ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
    ASSERT_GE(sd_bus_start(raw), 0);
  }

  // Encodes with AppendValue, seals, decodes with ReadBody.
  template <class T>
  T roundTrip(const T& in, std::string* sigOut = nullptr) {
    sd_bus_message* m = nullptr;
    // The destination, path and member are placeholders, because the message is only encoded and
    // read back, never delivered.
    EXPECT_GE(sd_bus_message_new_method_call(client_.get(), &m, "org.x", "/", "org.x", "M"), 0);
    MessagePtr msg(m);
    EXPECT_GE(AppendValue(m, ToValue(in)), 0);
    // The message must be sealed before its body can be read back.
    EXPECT_GE(sd_bus_message_seal(m, 1, 0), 0);
    // With complete set, this is the whole body's signature, and with one value appended it is
    // that value's type.
    if (sigOut) *sigOut = sd_bus_message_get_signature(m, 1);
    auto body = ReadBody(m);
    EXPECT_TRUE(body.has_value());
    T out{};
    // Exactly one value is expected, because exactly one was appended.
    EXPECT_EQ(body->size(), 1u);
    EXPECT_TRUE(FromValue(body->front(), out));
    return out;
  }

  std::unique_ptr<TestBus> bus_;
  BusPtr client_;
};

// The signature comes from the C++ type, not the contents: an empty vector still gives "as". A
// nested variant shows only "v" at top level.
TEST_F(ValueCodec, EveryMappedTypeRoundTripsWithItsSignature) {
  std::string sig;
  EXPECT_EQ(roundTrip(true, &sig), true);
  EXPECT_EQ(sig, "b");
  EXPECT_EQ(roundTrip(uint8_t{200}, &sig), 200);
  EXPECT_EQ(sig, "y");
  EXPECT_EQ(roundTrip(int16_t{-3}, &sig), -3);
  EXPECT_EQ(sig, "n");
  EXPECT_EQ(roundTrip(uint16_t{65535}, &sig), 65535);
  EXPECT_EQ(sig, "q");
  EXPECT_EQ(roundTrip(int32_t{-70000}, &sig), -70000);
  EXPECT_EQ(sig, "i");
  EXPECT_EQ(roundTrip(uint32_t{4000000000u}, &sig), 4000000000u);
  EXPECT_EQ(sig, "u");
  EXPECT_EQ(roundTrip(int64_t{-5000000000LL}, &sig), -5000000000LL);
  EXPECT_EQ(sig, "x");
  EXPECT_EQ(roundTrip(uint64_t{18000000000000000000ULL}, &sig), 18000000000000000000ULL);
  EXPECT_EQ(sig, "t");
  EXPECT_EQ(roundTrip(2.5, &sig), 2.5);
  EXPECT_EQ(sig, "d");
  EXPECT_EQ(roundTrip(std::string("新建文件"), &sig), "新建文件");
  EXPECT_EQ(sig, "s");
  EXPECT_EQ(roundTrip(ObjectPath{"/a/b"}, &sig), ObjectPath{"/a/b"});
  EXPECT_EQ(sig, "o");
  EXPECT_EQ(roundTrip(Signature{"a{sv}"}, &sig), Signature{"a{sv}"});
  EXPECT_EQ(sig, "g");
  std::vector<std::string> empty;
  EXPECT_EQ(roundTrip(empty, &sig), empty);
  EXPECT_EQ(sig, "as");
  std::map<std::string, Variant> dict{{"a", Variant{ToValue(int32_t{1})}}, {"b", Variant{ToValue(std::string("x"))}}};
  EXPECT_EQ(roundTrip(dict, &sig), dict);
  EXPECT_EQ(sig, "a{sv}");
  std::tuple<int32_t, std::vector<bool>, std::map<uint32_t, std::string>> st{5, {true, false}, {{1, "one"}}};
  EXPECT_EQ(roundTrip(st, &sig), st);
  EXPECT_EQ(sig, "(iaba{us})");
  std::vector<std::vector<int16_t>> nested{{1, 2}, {}, {3}};
  EXPECT_EQ(roundTrip(nested, &sig), nested);
  EXPECT_EQ(sig, "aan");
  Variant inner{ToValue(Variant{ToValue(std::vector<std::string>{"deep"})})};
  EXPECT_EQ(roundTrip(inner, &sig), inner);
  EXPECT_EQ(sig, "v");
}

// FromValue matches signatures exactly and does no conversion: uint32 1 is refused as int32, and
// an object path is refused as a string.
TEST(ValueMapping, FromValueRefusesAnotherSignature) {
  int32_t i = 0;
  EXPECT_FALSE(FromValue(ToValue(uint32_t{1}), i));
  std::vector<std::string> v;
  EXPECT_FALSE(FromValue(ToValue(std::vector<int32_t>{1}), v));
  std::string s;
  EXPECT_FALSE(FromValue(ToValue(ObjectPath{"/x"}), s));
}

TEST(ValueMapping, SignatureAndPathRulesFollowTheBusRules) {
  // Valid signatures include the empty one. "()" is refused, and "a{vs}" is refused because its
  // key type is not basic.
  for (const char* ok : {"", "s", "a{sv}", "(ii)", "aai", "a(sa{sv})", "v", "h"}) EXPECT_TRUE(IsValidSignature(ok)) << ok;
  for (const char* bad : {"a", "(", "()", "a{vs}", "{sv}", "a{sv", "z", "(i"}) EXPECT_FALSE(IsValidSignature(bad)) << bad;
  // Splitting yields complete types, so containers stay whole.
  EXPECT_EQ(SplitSignature("sa{sv}(ib)as"), (std::vector<std::string>{"s", "a{sv}", "(ib)", "as"}));
  for (const char* ok : {"/", "/a", "/a/b_c/D9"}) EXPECT_TRUE(IsValidObjectPath(ok)) << ok;
  // A trailing slash is refused except on the root path, and dots and non-ASCII characters are
  // refused too.
  for (const char* bad : {"", "a", "/a/", "//", "/a//b", "/a.b", "/é"}) EXPECT_FALSE(IsValidObjectPath(bad)) << bad;
}

}  // namespace
}  // namespace zat::test
