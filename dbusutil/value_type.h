// A value type as the property machinery needs it at run time: its D-Bus
// signature, and the operation that stores a bus value into a fresh zero
// value of the type (what the client library does with a reply body).
//
// Thread use: a ValueType is an immutable value; any thread.
#pragma once

#include <string>

#include "dbusutil/errors.h"
#include "dbusutil/value.h"

namespace dbusutil {

class ValueType {
 public:
  using StoreFn = Result<Value> (*)(const Value&);

  ValueType() = default;
  ValueType(std::string signature, StoreFn store) : sig_(std::move(signature)), store_(store) {}

  const std::string& Signature() const { return sig_; }
  bool Valid() const { return store_ != nullptr; }
  // The value as the type holds it; an error when the value does not fit.
  Result<Value> Store(const Value& v) const {
    if (!store_) return Fail("no value type");
    return store_(v);
  }

 private:
  std::string sig_;
  StoreFn store_ = nullptr;
};

template <class T>
ValueType TypeOf() {
  static_assert(kHasDBusType<T> && !std::is_same_v<std::remove_cvref_t<T>, Value>,
                "TypeOf<T> needs a C++ type with a fixed D-Bus signature (see SignatureOf); "
                "a property that holds any value has the type Variant.");
  return ValueType(SignatureOf<T>(), +[](const Value& v) -> Result<Value> {
    std::remove_cvref_t<T> out{};
    if (!FromValue(v, out))
      return Fail("cannot store a value of signature \"" + v.signature() + "\" into a value of signature \"" +
                  SignatureOf<T>() + "\"");
    return ToValue(out);
  });
}

}  // namespace dbusutil
