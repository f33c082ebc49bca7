// What a record type declares to the framework, once per type: its
// operations (name and callable), its `methods` record (argument names per
// method), its `signals` record, and its fields for the property machinery.
//
// Thread use: a TypeDescription is built once (in a function-local static) and
// read-only afterwards; any thread may read it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbusutil/field_decl.h"
#include "dbusutil/method.h"

namespace dbusutil {

// One public operation of the type. Operations whose invoker does not
// qualify (last result not a BusError) are kept here but never exported.
struct Operation {
  std::string name;
  InvokerPtr invoker;
  // Answered on the bus thread: only for methods that never block.
  bool nonBlocking = false;
};

// One member of the `methods` record: comma-separated argument names.
struct MethodArgNames {
  std::string in;
  std::string out;
};

// One member of the `signals` record. Members that are not records carry no
// arguments and are skipped when signals are described.
struct SignalMember {
  std::string name;
  bool isRecord = true;
  std::vector<std::pair<std::string, std::string>> args;  // (name, signature)
};

struct TypeDescription {
  std::string typeName;
  std::vector<Operation> operations;
  std::map<std::string, MethodArgNames> methods;
  std::vector<SignalMember> signals;
  std::vector<FieldDecl> fields;
};

enum class Dispatch { Worker, BusThread };

// Builder used by a type's static description, e.g.
//   return dbusutil::Describe<DACAudit>("DACAudit")
//       .Op("GetRule", &DACAudit::GetRule)
//       .Method("GetRule", "key", "status")
//       .Signal<std::string, bool>("RuleStatusChanged", {"key", "status"});
template <class T>
class Describe {
 public:
  explicit Describe(std::string typeName) { d_.typeName = std::move(typeName); }

  template <class M>
  Describe& Op(std::string name, M fn, Dispatch dispatch = Dispatch::Worker) {
    d_.operations.push_back(Operation{std::move(name), MemberMethod<T>(fn), dispatch == Dispatch::BusThread});
    return *this;
  }

  // A member of the `methods` record.
  Describe& Method(std::string name, std::string in, std::string out) {
    d_.methods[std::move(name)] = MethodArgNames{std::move(in), std::move(out)};
    return *this;
  }

  // A member of the `signals` record that is a record of typed arguments.
  template <class... A>
  Describe& Signal(std::string name, std::array<const char*, sizeof...(A)> argNames) {
    SignalMember s{std::move(name), true, {}};
    size_t i = 0;
    ((s.args.emplace_back(argNames[i++], SignatureOf<A>())), ...);
    d_.signals.push_back(std::move(s));
    return *this;
  }

  // A member of the `signals` record that is not a record (ignored).
  Describe& NonRecordSignal(std::string name) {
    d_.signals.push_back(SignalMember{std::move(name), false, {}});
    return *this;
  }

  Describe& Field(FieldDecl f) {
    d_.fields.push_back(std::move(f));
    return *this;
  }

  TypeDescription Build() { return std::move(d_); }
  operator TypeDescription() { return std::move(d_); }

 private:
  TypeDescription d_;
};

}  // namespace dbusutil
