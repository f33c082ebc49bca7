// A custom property object: a property that supplies and stores its value
// itself instead of living in a plain field. A record field holding a
// (smart) pointer to one, or a record field whose type derives from it, is
// bound as such a property.
//
// Thread use: the framework calls GetValue and SetValue from whichever
// thread serves the bus call, under the property's own lock when the record
// gives it one; otherwise the object guards its state itself. GetType is
// called once, while the interface is described. The notify function may be
// called from any thread; it is meant for changes the object makes on its
// own (a change made by SetValue is announced by the framework), and must not
// be called while the object's own lock, or the property's, is held.
#pragma once

#include <functional>
#include <utility>

#include "dbusutil/errors.h"
#include "dbusutil/value.h"
#include "dbusutil/value_type.h"

namespace dbusutil {

class Property {
 public:
  virtual ~Property() = default;
  // The value type; the property's signature is computed from it.
  virtual ValueType GetType() const = 0;
  virtual std::pair<Value, BusError> GetValue() = 0;
  virtual void SetNotifyChangedFunc(std::function<void(const Value&)> notify) = 0;
  // Stores a new value; the flag says whether the value changed.
  virtual std::pair<bool, BusError> SetValue(const Value& v) = 0;
};

}  // namespace dbusutil
