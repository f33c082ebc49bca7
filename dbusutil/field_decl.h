// A top-level field of an exported record, as the property machinery sees
// it: name, public or not, its `prop` declaration text and typed access to
// its storage. Records are handed around as the address of the record that
// declared the field (see Implementer::RecordAddress).
//
// Thread use: immutable after the type description is built; the accessors
// touch the record only as the caller's locks allow.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "dbusutil/value.h"
#include "dbusutil/value_type.h"

namespace dbusutil {

class Property;

// What a field's type makes of it, decided when the type is declared.
enum class FieldKind {
  Value,           // holds a property value of a D-Bus mappable type
  PropertyObject,  // holds a pointer to a custom Property
  PropertyRecord,  // is a record that implements Property itself
  Lock,            // a std::shared_mutex held in the record
  Other,           // anything else (never a property)
};

enum class StoreOutcome { Unchanged, Changed, NotConvertible };

class FieldAccess {
 public:
  virtual ~FieldAccess() = default;
  virtual FieldKind Kind() const = 0;

  // FieldKind::Value: the field's type, a copy of its value, and storing a
  // value (converted when its type differs but converts) unless it is
  // deeply equal to the current one.
  virtual ValueType Type() const { return {}; }
  virtual Value Get(const void*) const { return {}; }
  virtual StoreOutcome Store(void*, const Value&) const { return StoreOutcome::NotConvertible; }

  // FieldKind::PropertyObject / PropertyRecord: the custom object (null when
  // a pointer field holds none). Owning pointers share ownership with the
  // field, so the object outlives a later reassignment of the field.
  virtual std::shared_ptr<Property> Object(void*) const { return nullptr; }

  // FieldKind::Lock: the lock in the record.
  virtual std::shared_mutex* Lock(void*) const { return nullptr; }
};

struct FieldDecl {
  std::string name;
  bool isPublic = true;
  std::string propTag;
  std::shared_ptr<const FieldAccess> access;

  FieldKind kind() const { return access ? access->Kind() : FieldKind::Other; }
};

}  // namespace dbusutil
