// Property machinery: the static description of an interface's properties
// (made once per interface name), the properties bound to one exported
// value (made once per export), their hooks, and the announcement of
// changes with the standard PropertiesChanged signal.
//
// Thread use: FieldProp may be used from any thread (its hooks are guarded
// by cbMu, its value by the property's lock when the record has one).
// PropChanges is guarded by its own locks (see prop_changes.cpp). The free
// functions are called while a value is exported, under the service's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "dbusutil/errors.h"
#include "dbusutil/field_decl.h"
#include "dbusutil/method.h"
#include "dbusutil/prop_tag.h"
#include "dbusutil/property.h"
#include "dbusutil/value.h"
#include "dbusutil/value_type.h"

namespace dbusutil {

class Connection;
class Service;
class Implementer;
struct TypeDescription;
struct ObjectImplementer;
struct IntrospectProperty;

struct PropertyInfo {
  std::string Path;
  std::string Interface;
  std::string Name;
};

struct PropertyAccess : PropertyInfo {
  CallerName Sender;
  // The caller's process id and user id, asked of the bus daemon.
  Result<uint32_t> GetPID() const;
  Result<uint32_t> GetUID() const;

 private:
  friend class ServerObject;
  Service* service = nullptr;
};

struct PropertyRead : PropertyAccess {};
struct PropertyWrite : PropertyAccess {
  dbusutil::Value Value;  // the value to store; a write hook may replace it
};
struct PropertyChanged : PropertyInfo {
  dbusutil::Value Value;
};

using PropertyReadCallback = std::function<BusError(const PropertyRead&)>;
using PropertyWriteCallback = std::function<BusError(PropertyWrite&)>;
using PropertyChangedCallback = std::function<void(const PropertyChanged&)>;

// Where a property call runs: on a worker, where it may wait and run hooks,
// or on the bus thread, where it must do neither (and gives up instead).
enum class Road { Worker, BusThread };

// How one property is bound (fieldPropValueType).
enum FieldPropValueType : unsigned {
  kPlainField = 0,      // the field holds the value
  kPropertyObject = 1,  // the field holds a custom Property
  kPropertyRecord = 2,  // the field is a record that implements Property
};

// Static description of one property.
struct FieldPropStatic {
  std::string name;
  ValueType rType;
  FieldPropValueType valueType = kPlainField;
  std::string signature;
  bool hasStruct = false;
  EmitType emit = kEmitTrue;
  AccessType access = kAccessRead;
};

using PropStaticMap = std::map<std::string, FieldPropStatic>;

// One property bound to one exported value.
class FieldProp {
 public:
  FieldProp(const FieldPropStatic& st, void* record, std::shared_ptr<const FieldAccess> field,
            std::shared_ptr<Property> object, std::shared_mutex* valueMu)
      : static_(st), record_(record), field_(std::move(field)), object_(std::move(object)), valueMu_(valueMu) {}

  const FieldPropStatic& Static() const { return static_; }
  std::shared_mutex* valueMu() const { return valueMu_; }
  void setValueMu(std::shared_mutex* mu) { valueMu_ = mu; }  // while binding only

  // On Road::BusThread these give nullopt instead of running a hook or a
  // custom object, or of waiting for the property's lock.
  std::optional<std::pair<Value, BusError>> getValue(const PropertyRead& r, Road road = Road::Worker);
  // The value in a variant of the declared signature.
  std::optional<std::pair<Variant, BusError>> GetValueVariant(const PropertyRead& r, const std::string& signature,
                                                              Road road = Road::Worker);
  std::optional<std::pair<bool, BusError>> SetValue(PropertyWrite& w, Road road = Road::Worker);

  PropertyReadCallback getReadCallback();
  PropertyWriteCallback getWriteCallback();
  void setReadCallback(PropertyReadCallback cb);
  void setWriteCallback(PropertyWriteCallback cb);
  void connectChanged(PropertyChangedCallback cb);
  void notifyChanged(const PropertyChanged& c);
  bool hasChangeHooks();

 private:
  const FieldPropStatic& static_;
  void* record_;
  std::shared_ptr<const FieldAccess> field_;  // kind 0
  std::shared_ptr<Property> object_;          // kinds 1 and 2
  std::shared_mutex* valueMu_;

  std::mutex cbMu_;
  PropertyWriteCallback writeCb_;
  PropertyReadCallback readCb_;
  // Replaced, never changed in place: an announcement keeps the list it took.
  std::shared_ptr<const std::vector<PropertyChangedCallback>> changedCbs_;
};

using PropMap = std::map<std::string, std::shared_ptr<FieldProp>>;

// Pending change announcements of one exported value (for the owner-side
// notification; see Service::DelayEmitPropertyChanged).
struct ImplPropChanged {
  std::string name;
  dbusutil::Value value;
};
struct PropChanges {
  std::mutex mu;                    // guards delayMode and items; held while announcing
  std::binary_semaphore modeMu{1};  // held for a whole delay window; any thread may release it
  bool delayMode = false;
  std::vector<ImplPropChanged> items;
};

// Describing a record type's properties (once per interface name, from the
// first value exported under it) and binding them to one exported value.
PropStaticMap getFieldPropStaticMap(const TypeDescription& type, Implementer& firstValue);
PropMap getFieldPropMap(const std::shared_ptr<ObjectImplementer>& impl, const PropStaticMap& statics,
                        Service& service, const std::string& path);
std::shared_mutex* getCorePropsMu(const TypeDescription& type, void* record);
std::vector<IntrospectProperty> getPropsIntrospection(const PropStaticMap& props);

// Announces a new value of one property: change hooks, then the signal by
// its emit kind (a send error is dropped). Never held back by a delay window.
void notifyChanged(const ObjectImplementer& impl, Service& service, const std::string& path, FieldProp& prop,
                   const Value& value);

// Sends PropertiesChanged for one property according to its emit kind.
Result<> emitPropertiesChanged(Connection& conn, const std::string& path, const std::string& interface,
                               const std::string& name, const Value& value, EmitType emit);
// Sends one PropertiesChanged signal with the given body.
Result<> sendPropertiesChanged(Connection& conn, const std::string& path, const std::string& interface,
                               const std::map<std::string, Variant>& changed,
                               const std::vector<std::string>& invalidated);

}  // namespace dbusutil
