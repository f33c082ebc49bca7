// What a record type declares to the framework, once per type: its
// operations (name and callable), its `methods` record (argument names per
// method), its `signals` record, and its fields for the property machinery.
//
// Thread use: a TypeDescription is built once (in a function-local static) and
// read-only afterwards; any thread may read it.
#pragma once

#include <array>
#include <concepts>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dbusutil/field_access.h"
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
  std::vector<FieldDecl> fields;      // the record's own top-level fields, in declaration order
  std::vector<FieldDecl> baseFields;  // members of its base records (only looked up by name)
};

enum class Dispatch { Worker, BusThread };

// Builder used by a type's static description, e.g.
//   return dbusutil::Describe<DACAudit>("DACAudit")
//       .Op("GetRule", &DACAudit::GetRule)
//       .Method("GetRule", "key", "status")
//       .Signal<std::string, bool>("RuleStatusChanged", {"key", "status"});
// Fields are declared in the record's own order, public ones with Prop and
// the others with Private:
//   .Prop("Volume", &Player::Volume, "access:rw,emit:invalidates")
//   .Prop("VolumeMu", &Player::VolumeMu)  // a std::shared_mutex: Volume's own lock
//   .Private("cache", &Player::cache)
//   .Base<PlayerBase>()                    // PlayerBase's members, e.g. its PropsMu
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
  Describe& Signal(std::string name, [[maybe_unused]] std::array<const char*, sizeof...(A)> argNames) {
    SignalMember s{std::move(name), true, {}};
    [[maybe_unused]] size_t i = 0;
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

  // A public field. Its C++ type decides what it is: a value of a D-Bus
  // mappable type, a custom Property (a pointer to one, or a record deriving
  // from it), or a std::shared_mutex lock (PropsMu, or the own lock of the
  // field declared just before it when named after it plus "Mu").
  template <class M, class C>
  Describe& Prop(std::string name, M C::*member, std::string propTag = "") {
    static_assert(std::is_base_of_v<C, T>, "Prop needs a member of the described type (or of one of its bases).");
    static_assert(detail::KindOf<M>() != FieldKind::Other,
                  "A field declared with Prop must hold a D-Bus mappable value (bool, an integer type, double, "
                  "std::string, ObjectPath, Signature, Variant, or vectors, maps and tuples of these), a custom "
                  "Property (std::shared_ptr, std::unique_ptr or pointer to one, or a record deriving from "
                  "Property), or be a std::shared_mutex lock. Declare any other field with Private.");
    return Field(FieldDecl{std::move(name), true, std::move(propTag), access(member)});
  }

  // A field that is not public: never a property, but it still counts as
  // "the field before" for the next one, and may be a lock.
  template <class M, class C>
  Describe& Private(std::string name, M C::*member) {
    static_assert(std::is_base_of_v<C, T>, "Private needs a member of the described type (or of one of its bases).");
    return Field(FieldDecl{std::move(name), false, "", access(member)});
  }

  // Takes in the members of a base record B (declared by B's own
  // `static TypeDescription DescribeType()`), so that a PropsMu there is
  // found. They are not walked as properties of this record.
  template <class B>
  Describe& Base() {
    static_assert(std::is_base_of_v<B, T> && !std::is_same_v<B, T>, "Base<B> needs B to be a base class of the described type.");
    static_assert(requires { { B::DescribeType() } -> std::convertible_to<TypeDescription>; },
                  "Base<B> needs B to declare its members with `static TypeDescription DescribeType()`.");
    TypeDescription b = B::DescribeType();
    auto adjust = +[](void* record) -> void* { return static_cast<B*>(static_cast<T*>(record)); };
    for (auto* list : {&b.fields, &b.baseFields})
      for (auto& f : *list) {
        if (f.access) f.access = std::make_shared<const detail::RebasedAccess>(f.access, adjust);
        d_.baseFields.push_back(std::move(f));
      }
    return *this;
  }

  TypeDescription Build() { return std::move(d_); }
  operator TypeDescription() { return std::move(d_); }

 private:
  template <class M, class C>
  static std::shared_ptr<const FieldAccess> access(M C::*member) {
    return std::make_shared<const detail::MemberAccess<T, M>>(static_cast<M T::*>(member));
  }

  TypeDescription d_;
};

}  // namespace dbusutil
