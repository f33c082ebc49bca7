// Property machinery: static descriptions per interface name, bound
// properties per exported value, hooks, and pending change announcements.
// Thread use: see each type.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dbusutil/errors.h"
#include "dbusutil/field_decl.h"
#include "dbusutil/method.h"
#include "dbusutil/value.h"

namespace dbusutil {

class Service;
struct TypeDescription;
class Implementer;

struct PropertyInfo {
  std::string Path;
  std::string Interface;
  std::string Name;
};

struct PropertyAccess : PropertyInfo {
  CallerName Sender;
  Service* service = nullptr;
  Result<uint32_t> GetPID() const;
  Result<uint32_t> GetUID() const;
};

struct PropertyRead : PropertyAccess {};
struct PropertyWrite : PropertyAccess {
  dbusutil::Value Value;
};
struct PropertyChanged : PropertyInfo {
  dbusutil::Value Value;
};

using PropertyReadCallback = std::function<BusError(const PropertyRead&)>;
using PropertyWriteCallback = std::function<BusError(PropertyWrite&)>;
using PropertyChangedCallback = std::function<void(const PropertyChanged&)>;

// Static description of one property.
struct FieldPropStatic {
  std::string name;
  std::string signature;
  bool hasStruct = false;
  unsigned valueType = 0;  // fieldPropValueType
  unsigned emit = 1;       // emitType
  unsigned access = 1;     // accessType
};

// One property bound to one exported value.
class FieldProp;

using PropStaticMap = std::map<std::string, FieldPropStatic>;
using PropMap = std::map<std::string, std::shared_ptr<FieldProp>>;

// Pending change announcements of one exported value.
struct ImplPropChanged {
  std::string name;
  dbusutil::Value value;
};
struct PropChanges {
  std::mutex mu;                     // guards delayMode and items
  std::binary_semaphore modeMu{1};   // held for a whole delay window; any thread may release it
  bool delayMode = false;
  std::vector<ImplPropChanged> items;
};

struct ObjectImplementer;
struct IntrospectProperty;

// Describing a record type's properties (once per interface name) and
// binding them to one exported value (once per export).
PropStaticMap getFieldPropStaticMap(const TypeDescription& type, Implementer& firstValue);
PropMap getFieldPropMap(ObjectImplementer& impl, const PropStaticMap& statics, Service& service,
                        const std::string& path);
std::vector<IntrospectProperty> getPropsIntrospection(const PropStaticMap& props);

}  // namespace dbusutil
