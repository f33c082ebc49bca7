// What every exported value offers the framework.
// Thread use: GetInterfaceName and the descriptions are called under the
// service's lock during an export and must not call back into the service.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dbusutil/method.h"
#include "dbusutil/type_description.h"

namespace dbusutil {

// One explicitly supplied method.
struct ExportedMethod {
  std::string Name;
  InvokerPtr Fn;
  std::vector<std::string> InArgs;
  std::vector<std::string> OutArgs;
};

class ExportedMethods : public std::vector<ExportedMethod> {
 public:
  using std::vector<ExportedMethod>::vector;
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const { return (*this)[i].Name < (*this)[j].Name; }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // Name -> callable; a later entry of the same name replaces an earlier one.
  std::map<std::string, InvokerPtr> toMethodTable() const {
    std::map<std::string, InvokerPtr> t;
    for (const auto& m : *this) t[m.Name] = m.Fn;
    return t;
  }
};

class Implementer {
 public:
  virtual ~Implementer() = default;
  virtual std::string GetInterfaceName() const = 0;
  // The record type's static description (read once per interface name).
  virtual const TypeDescription& TypeInfo() const = 0;
  // ImplementerExt: a value that returns a list supplies its methods
  // explicitly; the default means "export my qualifying operations".
  virtual std::optional<ExportedMethods> GetExportedMethods() { return std::nullopt; }
  // The address of the record whose fields TypeInfo() declares; null for a
  // value that declares no fields.
  virtual void* RecordAddress() { return nullptr; }
};

// Base for exported record types: T provides `static TypeDescription DescribeType()`.
template <class T>
class Exported : public Implementer {
 public:
  const TypeDescription& TypeInfo() const final {
    static const TypeDescription d = T::DescribeType();
    return d;
  }
  void* RecordAddress() final { return static_cast<T*>(this); }
};

}  // namespace dbusutil
