// Typed FieldAccess implementations, made from member pointers by the
// Describe builder. The kind of a field follows from its C++ type alone.
//
// Thread use: immutable once made; any thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <type_traits>

#include "dbusutil/field_decl.h"
#include "dbusutil/property.h"
#include "dbusutil/value_convert.h"

namespace dbusutil {

namespace detail {

// True for a shared_ptr, a unique_ptr with any deleter, or a raw pointer whose pointee derives
// from Property.
template <class M>
struct PropertyPointer : std::false_type {};
template <class P>
struct PropertyPointer<std::shared_ptr<P>> : std::is_base_of<Property, P> {};
template <class P, class D>
struct PropertyPointer<std::unique_ptr<P, D>> : std::is_base_of<Property, P> {};
template <class P>
struct PropertyPointer<P*> : std::is_base_of<Property, P> {};

template <class M>
struct IsSharedPtr : std::false_type {};
template <class P>
struct IsSharedPtr<std::shared_ptr<P>> : std::true_type {};

// The order of the checks decides ties. A pointer to a Property is an object, not a record. Value
// itself has a D-Bus type but is excluded from FieldKind::Value, so it falls to Other.
template <class M>
constexpr FieldKind KindOf() {
  if constexpr (std::is_same_v<M, std::shared_mutex>) {
    return FieldKind::Lock;
  } else if constexpr (PropertyPointer<M>::value) {
    return FieldKind::PropertyObject;
  } else if constexpr (std::is_class_v<M> && std::is_base_of_v<Property, M>) {
    return FieldKind::PropertyRecord;
  } else if constexpr (kHasDBusType<M> && !std::is_same_v<M, Value>) {
    return FieldKind::Value;
  } else {
    return FieldKind::Other;
  }
}

// A value of the field's type made from n: n itself when its signature is
// the field's, else n converted when the types convert.
template <class M>
bool storeInto(const Value& n, M& out) {
  // For example, an int32 field given an int64 value: the signatures differ, so the value is
  // converted and then read in. If no conversion exists, false is returned.
  const std::string& sig = SignatureOf<M>();
  if (n.signature() == sig) return FromValue(n, out);
  auto converted = ConvertValue(n, sig);
  return converted && FromValue(*converted, out);
}

template <class C, class M>
class MemberAccess final : public FieldAccess {
 public:
  explicit MemberAccess(M C::*member) : member_(member) {}
  FieldKind Kind() const override { return KindOf<M>(); }

  ValueType Type() const override {
    if constexpr (KindOf<M>() == FieldKind::Value) return TypeOf<M>();
    return {};
  }
  Value Get(const void* record) const override {
    if constexpr (KindOf<M>() == FieldKind::Value) return ToValue(field(record));
    return {};
  }
  StoreOutcome Store(void* record, const Value& n) const override {
    if constexpr (KindOf<M>() == FieldKind::Value) {
      // The value is decoded into a temporary, so a failed conversion leaves the field untouched.
      // A deeply equal value reports Unchanged and does not write.
      M next{};
      if (!storeInto(n, next)) return StoreOutcome::NotConvertible;
      M& current = field(record);
      if (current == next) return StoreOutcome::Unchanged;
      current = std::move(next);
      return StoreOutcome::Changed;
    }
    return StoreOutcome::NotConvertible;
  }
  std::shared_ptr<Property> Object(void* record) const override {
    if constexpr (KindOf<M>() == FieldKind::PropertyObject) {
      M& p = field(record);
      if constexpr (IsSharedPtr<M>::value) {
        // Copying the shared_ptr shares ownership, so the object survives if the field is later
        // reassigned.
        return p;
      } else if constexpr (std::is_pointer_v<M>) {
        // The aliasing constructor with an empty owner yields a non-owning pointer; the object
        // must outlive the field's use. The same applies to the unique_ptr and record cases below.
        return std::shared_ptr<Property>(std::shared_ptr<void>(), p);
      } else {
        return std::shared_ptr<Property>(std::shared_ptr<void>(), p.get());
      }
    } else if constexpr (KindOf<M>() == FieldKind::PropertyRecord) {
      return std::shared_ptr<Property>(std::shared_ptr<void>(), &field(record));
    }
    return nullptr;
  }
  std::shared_mutex* Lock(void* record) const override {
    if constexpr (KindOf<M>() == FieldKind::Lock) return &field(record);
    return nullptr;
  }

 private:
  // `record` must be the address of a C, as RecordAddress gives; the static_cast does not check
  // this.
  M& field(void* record) const { return static_cast<C*>(record)->*member_; }
  const M& field(const void* record) const { return static_cast<const C*>(record)->*member_; }
  M C::*member_;
};

// A field of a base record, reached through the derived record's address.
class RebasedAccess final : public FieldAccess {
 public:
  using Adjust = void* (*)(void*);
  // `adjust` turns the derived record's address into the address of the base record that declared
  // the inner field.
  RebasedAccess(std::shared_ptr<const FieldAccess> inner, Adjust adjust) : inner_(std::move(inner)), adjust_(adjust) {}
  FieldKind Kind() const override { return inner_->Kind(); }
  ValueType Type() const override { return inner_->Type(); }
  // The const_cast is needed because Adjust takes a non-const pointer; Get only reads through it.
  Value Get(const void* record) const override { return inner_->Get(adjust_(const_cast<void*>(record))); }
  StoreOutcome Store(void* record, const Value& n) const override { return inner_->Store(adjust_(record), n); }
  std::shared_ptr<Property> Object(void* record) const override { return inner_->Object(adjust_(record)); }
  std::shared_mutex* Lock(void* record) const override { return inner_->Lock(adjust_(record)); }

 private:
  std::shared_ptr<const FieldAccess> inner_;
  Adjust adjust_;
};

}  // namespace detail

}  // namespace dbusutil
