// D-Bus values as plain C++ data, and the mapping of C++ types to D-Bus
// signatures. Values are decoded from messages on the bus thread and handed
// to workers, so they must not refer to any sd-bus object.
//
// Thread use: Value is a plain value type; distinct instances may be used on
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dbusutil {

struct ObjectPath {
  std::string value;
  auto operator<=>(const ObjectPath&) const = default;
};

struct Signature {
  std::string value;
  auto operator<=>(const Signature&) const = default;
};

// One D-Bus value of any type. The signature says which alternative of the
// payload is in use: basic types hold their scalar or text; arrays, structs,
// dict entries and variants hold their members as a list (a variant holds
// exactly one member, which carries its own signature).
class Value {
 public:
  using List = std::vector<Value>;
  using Payload = std::variant<std::monostate, bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                               uint64_t, double, std::string, List>;

  Value() = default;
  Value(std::string signature, Payload payload) : sig_(std::move(signature)), data_(std::move(payload)) {}

  const std::string& signature() const { return sig_; }
  const Payload& payload() const { return data_; }
  Payload& payload() { return data_; }
  bool empty() const { return sig_.empty(); }

  // Members of a container value; empty for basic values.
  const List& members() const;

  // Deep equality: same signature and equal members.
  bool operator==(const Value& other) const = default;

  // The default text form (what a %v format prints), for logs and dumps.
  std::string ToString() const;

 private:
  std::string sig_;
  Payload data_;
};

// A D-Bus "v": the value inside carries its own signature.
struct Variant {
  Value value;
  bool operator==(const Variant&) const = default;
};

// ---------------------------------------------------------------------------
// C++ type -> D-Bus mapping. Each supported type has a Traits specialisation
// with Signature(), ToValue() and FromValue(). FromValue never trusts the
// input: a value of another signature is refused.
template <class T, class = void>
struct Traits {
  static constexpr bool kSupported = false;
};

template <class T>
inline constexpr bool kHasDBusType = Traits<std::remove_cvref_t<T>>::kSupported;

template <class T>
const std::string& SignatureOf() {
  static_assert(kHasDBusType<T>,
                "This C++ type has no D-Bus mapping. Use bool, an integer type, double, std::string, "
                "ObjectPath, Signature, Variant, Value, std::vector<T>, std::map<K, V> or std::tuple<T...> "
                "(whose element types are mappable themselves).");
  static const std::string sig = Traits<std::remove_cvref_t<T>>::Signature();
  return sig;
}

template <class T>
Value ToValue(const T& v) {
  static_assert(kHasDBusType<T>, "This C++ type has no D-Bus mapping (see SignatureOf).");
  return Traits<std::remove_cvref_t<T>>::ToValue(v);
}

template <class T>
bool FromValue(const Value& v, T& out) {
  static_assert(kHasDBusType<T>, "This C++ type has no D-Bus mapping (see SignatureOf).");
  return Traits<std::remove_cvref_t<T>>::FromValue(v, out);
}

namespace detail {
template <class T, char C>
struct ScalarTraits {
  static constexpr bool kSupported = true;
  static std::string Signature() { return std::string(1, C); }
  static Value ToValue(const T& v) { return Value(Signature(), Value::Payload(std::in_place_type<T>, v)); }
  static bool FromValue(const Value& v, T& out) {
    if (v.signature().size() != 1 || v.signature()[0] != C) return false;
    const T* p = std::get_if<T>(&v.payload());
    if (!p) return false;
    out = *p;
    return true;
  }
};
}  // namespace detail

template <> struct Traits<bool> : detail::ScalarTraits<bool, 'b'> {};
template <> struct Traits<uint8_t> : detail::ScalarTraits<uint8_t, 'y'> {};
template <> struct Traits<int16_t> : detail::ScalarTraits<int16_t, 'n'> {};
template <> struct Traits<uint16_t> : detail::ScalarTraits<uint16_t, 'q'> {};
template <> struct Traits<int32_t> : detail::ScalarTraits<int32_t, 'i'> {};
template <> struct Traits<uint32_t> : detail::ScalarTraits<uint32_t, 'u'> {};
template <> struct Traits<int64_t> : detail::ScalarTraits<int64_t, 'x'> {};
template <> struct Traits<uint64_t> : detail::ScalarTraits<uint64_t, 't'> {};
template <> struct Traits<double> : detail::ScalarTraits<double, 'd'> {};

namespace detail {
template <class T, char C>
struct TextTraits {
  static constexpr bool kSupported = true;
  static std::string Signature() { return std::string(1, C); }
  static Value ToValue(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      return Value(Signature(), v);
    } else {
      return Value(Signature(), v.value);
    }
  }
  static bool FromValue(const Value& v, T& out) {
    if (v.signature().size() != 1 || v.signature()[0] != C) return false;
    const std::string* p = std::get_if<std::string>(&v.payload());
    if (!p) return false;
    if constexpr (std::is_same_v<T, std::string>) {
      out = *p;
    } else {
      out.value = *p;
    }
    return true;
  }
};
}  // namespace detail

template <> struct Traits<std::string> : detail::TextTraits<std::string, 's'> {};
template <> struct Traits<ObjectPath> : detail::TextTraits<ObjectPath, 'o'> {};
template <> struct Traits<Signature> : detail::TextTraits<Signature, 'g'> {};

template <>
struct Traits<Variant> {
  static constexpr bool kSupported = true;
  static std::string Signature() { return "v"; }
  static Value ToValue(const Variant& v) { return Value("v", Value::List{v.value}); }
  static bool FromValue(const Value& v, Variant& out) {
    if (v.signature() != "v" || v.members().size() != 1) return false;
    out.value = v.members()[0];
    return true;
  }
};

// A Value stands for itself; its signature is only known at run time, so it
// may be used where a declared signature is not needed (e.g. signal bodies).
template <>
struct Traits<Value> {
  static constexpr bool kSupported = true;
  static std::string Signature() { return "v"; }
  static Value ToValue(const Value& v) { return v; }
  static bool FromValue(const Value& v, Value& out) {
    out = v;
    return true;
  }
};

template <class T>
struct Traits<std::vector<T>, std::enable_if_t<kHasDBusType<T>>> {
  static constexpr bool kSupported = true;
  static std::string Signature() { return "a" + Traits<T>::Signature(); }
  static Value ToValue(const std::vector<T>& v) {
    Value::List items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(Traits<T>::ToValue(e));
    return Value(SignatureOf<std::vector<T>>(), std::move(items));
  }
  static bool FromValue(const Value& v, std::vector<T>& out) {
    if (v.signature() != SignatureOf<std::vector<T>>()) return false;
    out.clear();
    out.reserve(v.members().size());
    for (const auto& e : v.members()) {
      T item{};
      if (!Traits<T>::FromValue(e, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
};

template <class K, class V>
struct Traits<std::map<K, V>, std::enable_if_t<kHasDBusType<K> && kHasDBusType<V>>> {
  static constexpr bool kSupported = true;
  static std::string Signature() { return "a{" + Traits<K>::Signature() + Traits<V>::Signature() + "}"; }
  static Value ToValue(const std::map<K, V>& m) {
    static const std::string entrySig = SignatureOf<std::map<K, V>>().substr(1);
    Value::List entries;
    entries.reserve(m.size());
    for (const auto& [k, v] : m) entries.emplace_back(entrySig, Value::List{Traits<K>::ToValue(k), Traits<V>::ToValue(v)});
    return Value(SignatureOf<std::map<K, V>>(), std::move(entries));
  }
  static bool FromValue(const Value& v, std::map<K, V>& out) {
    if (v.signature() != SignatureOf<std::map<K, V>>()) return false;
    out.clear();
    for (const auto& e : v.members()) {
      if (e.members().size() != 2) return false;
      K key{};
      V val{};
      if (!Traits<K>::FromValue(e.members()[0], key) || !Traits<V>::FromValue(e.members()[1], val)) return false;
      out.insert_or_assign(std::move(key), std::move(val));
    }
    return true;
  }
};

template <class... Ts>
struct Traits<std::tuple<Ts...>, std::enable_if_t<(sizeof...(Ts) > 0) && (kHasDBusType<Ts> && ...)>> {
  static constexpr bool kSupported = true;
  static std::string Signature() { return "(" + (Traits<Ts>::Signature() + ...) + ")"; }
  static Value ToValue(const std::tuple<Ts...>& t) {
    Value::List items;
    items.reserve(sizeof...(Ts));
    std::apply([&](const auto&... e) { (items.push_back(Traits<std::remove_cvref_t<decltype(e)>>::ToValue(e)), ...); }, t);
    return Value(SignatureOf<std::tuple<Ts...>>(), std::move(items));
  }
  static bool FromValue(const Value& v, std::tuple<Ts...>& out) {
    if (v.signature() != SignatureOf<std::tuple<Ts...>>() || v.members().size() != sizeof...(Ts)) return false;
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return (Traits<Ts>::FromValue(v.members()[I], std::get<I>(out)) && ...);
    }(std::index_sequence_for<Ts...>{});
  }
};

// Signature rules of the D-Bus specification.
bool IsValidObjectPath(std::string_view path);
bool IsValidSignature(std::string_view sig);
// Splits a signature into its complete types ("sa{sv}b" -> "s", "a{sv}", "b").
std::vector<std::string> SplitSignature(std::string_view sig);

}  // namespace dbusutil
