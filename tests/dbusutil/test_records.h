#pragma once
// Records the dbusutil tests export: their field declarations are the cases
// under test. Values are used by the bus handlers' threads and the test's
// thread; fields declared with a lock are only touched under it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "dbusutil/implementer.h"
#include "dbusutil/property.h"

namespace zat::test {

// A custom property holding a 32-bit signed number, guarded by its own
// mutex. Bump() changes it the way an object changes itself, and reports it.
class CounterProperty : public dbusutil::Property {
 public:
  dbusutil::ValueType GetType() const override { return dbusutil::TypeOf<int32_t>(); }
  std::pair<dbusutil::Value, dbusutil::BusError> GetValue() override {
    std::lock_guard lk(mu_);
    return {dbusutil::ToValue(value_), std::nullopt};
  }
  void SetNotifyChangedFunc(std::function<void(const dbusutil::Value&)> notify) override {
    std::lock_guard lk(mu_);
    notify_ = std::move(notify);
  }
  std::pair<bool, dbusutil::BusError> SetValue(const dbusutil::Value& v) override {
    int32_t x = 0;
    if (!dbusutil::FromValue(v, x)) return {false, dbusutil::MakeBusError(dbusutil::kErrFailed, std::string("not an int32"))};
    std::lock_guard lk(mu_);
    const bool changed = x != value_;
    value_ = x;
    return {changed, std::nullopt};
  }
  void Bump() {
    std::function<void(const dbusutil::Value&)> notify;
    int32_t now;
    {
      std::lock_guard lk(mu_);
      now = ++value_;
      notify = notify_;
    }
    if (notify) notify(dbusutil::ToValue(now));
  }
  int32_t value() {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  int32_t value_ = 0;
  std::function<void(const dbusutil::Value&)> notify_;
};

inline constexpr const char* kDeclaredInterface = "org.varhok.DbusutilTest.Declared";

// One record with a field for each declaration rule.
struct Declared : dbusutil::Exported<Declared> {
  uint32_t Mu = 1;                  // first field named "Mu"
  uint32_t Plain = 7;               // no declaration
  std::string Hidden = "h";         // "-"
  uint32_t HiddenMu = 2;            // named after a field that is no property
  int32_t secret = 3;               // not public
  uint32_t secretMu = 4;            // named after a private field
  std::shared_mutex PropsMu;
  bool Flag = false;                // second item begins with a blank
  bool FlagMu = false;              // named like a lock, but no lock
  std::string Name = "n";           // write only, own lock
  std::shared_mutex NameMu;
  double Ratio = 0.5;               // write only, no announcement
  int64_t Count = 0;                // invalidates
  std::vector<std::string> Tags;    // a later item wins
  std::tuple<int32_t, std::string> Pair{1, "one"};
  uint16_t Small = 5;
  CounterProperty Record;           // a record that is a custom property
  std::shared_ptr<CounterProperty> Pointer = std::make_shared<CounterProperty>();
  std::shared_mutex PointerMu;

  std::string GetInterfaceName() const override { return kDeclaredInterface; }
  static dbusutil::TypeDescription DescribeType() {
    return dbusutil::Describe<Declared>("Declared")
        .Prop("Mu", &Declared::Mu)
        .Prop("Plain", &Declared::Plain)
        .Prop("Hidden", &Declared::Hidden, "-")
        .Prop("HiddenMu", &Declared::HiddenMu)
        .Private("secret", &Declared::secret)
        .Prop("secretMu", &Declared::secretMu)
        .Prop("PropsMu", &Declared::PropsMu)
        .Prop("Flag", &Declared::Flag, "access:rw, emit:false")
        .Prop("FlagMu", &Declared::FlagMu)
        .Prop("Name", &Declared::Name, "access:write")
        .Prop("NameMu", &Declared::NameMu)
        .Prop("Ratio", &Declared::Ratio, "access:w,emit:false")
        .Prop("Count", &Declared::Count, "access:readwrite,emit:invalidates")
        .Prop("Tags", &Declared::Tags, "access:read,emit:true,access:rw")
        .Prop("Pair", &Declared::Pair, "emit:false,other,access:rw")
        .Prop("Small", &Declared::Small, "access:r, emit:bogus")
        .Prop("Record", &Declared::Record, "access:rw")
        .Prop("Pointer", &Declared::Pointer, "access:rw,emit:invalidates")
        .Prop("PointerMu", &Declared::PointerMu);
  }
};

// A base record that holds the lock of the derived record's properties.
struct LockedBase {
  std::shared_mutex PropsMu;
  static dbusutil::TypeDescription DescribeType() {
    return dbusutil::Describe<LockedBase>("LockedBase").Prop("PropsMu", &LockedBase::PropsMu);
  }
};

inline constexpr const char* kWithBaseInterface = "org.varhok.DbusutilTest.WithBase";

// A polymorphic base of a record's own, unrelated to the framework.
struct Listener {
  virtual ~Listener() = default;
  virtual void Heard() { ++heard; }
  uint64_t heard = 0;
};

// Listener, not the framework's part, sits at the start of this record, so
// its methods must be called on an address other than the Implementer's.
struct WithBase : Listener, LockedBase, dbusutil::Exported<WithBase> {
  uint32_t Level = 3;
  std::string GetInterfaceName() const override { return kWithBaseInterface; }
  std::tuple<uint32_t, dbusutil::BusError> GetLevel() {
    std::shared_lock lk(PropsMu);
    return {Level, std::nullopt};
  }
  static dbusutil::TypeDescription DescribeType() {
    return dbusutil::Describe<WithBase>("WithBase")
        .Op("GetLevel", &WithBase::GetLevel)
        .Method("GetLevel", "", "level")
        .Base<LockedBase>()
        .Prop("Level", &WithBase::Level, "access:rw");
  }
};

}  // namespace zat::test
